// The commands that bring an order's file back and make one public: download_file starts a
// background download job and answers its job id at once, the job reporting its end through one
// `node://download-progress` event; download_wait runs the owner's or the public download inside
// the call and answers its result; mark_public publishes the file key on the market and answers
// the transaction's outcome with the file's public link. Each reads `req` strictly
// ("Invalid request: {}.") and the order id as a decimal text ("Invalid order_id."). Safe from
// any thread; any number of commands and jobs may run at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/runtime/cancel.hpp"
#include "base/runtime/task.hpp"

namespace vortan::chain {
class ChainClient;
}
namespace vortan::api::events {
class EventSink;
}
namespace vortan::features::download {
class DownloadService;
}
namespace vortan::features::public_read {
class PublicReadService;
}
namespace vortan::features::retrieval_challenge {
class RetrievalChallengeService;
}

namespace vortan::api::commands {

// What a download job holds for its whole life: its own references to the services it runs on
// and to the sink it reports through, so that it outlives the command that started it, and what
// ties it to the node: where it is spawned (the node's task set) and the token that stops it.
struct DownloadJob {
  std::shared_ptr<const features::download::DownloadService> downloads;
  std::shared_ptr<const features::retrieval_challenge::RetrievalChallengeService> challenges;
  std::shared_ptr<events::EventSink> sink;
  std::string job_id;
  std::uint64_t order_id = 0;
  std::filesystem::path folder;
  std::function<runtime::Task<void>(runtime::Task<void>)> spawn;
  runtime::CancelToken stop;
};

// 12 lower-case hex digits from 6 random bytes.
std::string new_job_id();

// {order_id, dest_dir?} -> {job_id, order_id (the request's text unchanged)}. Starts download_task
// through the job's spawn and does not wait for it: only the order id is checked here; every later
// failure reaches the interface as the job's event. Without dest_dir the file goes into
// `default_folder`.
runtime::Task<nlohmann::json> download_file(DownloadJob job, std::filesystem::path default_folder,
                                           const nlohmann::json& req);

// The owner's download of the job's order into its folder, then its one `node://download-progress`
// event; after a success, one retrieval check per slot whose provider failed. The download's speed
// receipts and those checks are the job's own: it ends once they have, and the job's stop token
// ends all of it where it waits (then no event is sent). Never throws: a failure is the event's
// `error`, a failed check a log line.
runtime::Task<void> download_task(DownloadJob job);

// {order_id, dest_dir, public = false} -> the download's result. With `public` the file is fetched
// with the key its owner published, as "vortan-{order id}.bin"; otherwise as the owner's own file.
runtime::Task<nlohmann::json> download_wait(const features::download::DownloadService& downloads,
                                           const nlohmann::json& req);

// {order_id} -> {gas_paid, public_url, tx_hash}
runtime::Task<nlohmann::json> mark_public(const features::public_read::PublicReadService& public_read,
                                         const chain::ChainClient& chain, const nlohmann::json& req);

}  // namespace vortan::api::commands
