/*
 * Turns JSON requests into calls on the download and public-read services, and their results back
 * into JSON. A background download passes through two tasks: the command fills in the job and
 * spawns it, then the job downloads, emits its event and checks the providers that failed. The job
 * races each long wait against its stop token and empties its own task set before it ends. The
 * waiting download and the publishing command run inside the call instead, so their failures reach
 * the caller as exceptions.
 */
#include "api/commands/downloads.hpp"

#include <openssl/rand.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <exception>
#include <optional>

#include "api/commands/request.hpp"
#include "api/commands/tokens.hpp"
#include "api/events/sink.hpp"
#include "api/views/download_progress.hpp"
#include "api/views/records.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/logging.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/task_set.hpp"
#include "features/download/service.hpp"
#include "features/public_read/service.hpp"
#include "features/retrieval_challenge/service.hpp"
#include "features/wallet/amounts.hpp"

namespace vortan::api::commands {
namespace {

// The checks after a download and a failed download log under the commands' own target.
constexpr logging::Logger kCommandsLog("vortan_node::api::commands");
constexpr std::string_view kDownloadProgress = "node://download-progress";

struct DownloadFileReq {
  std::string order_id;
  std::optional<std::string> dest_dir;
};

struct DownloadWaitReq {
  std::string order_id;
  std::string dest_dir;
  bool is_public = false;
};

struct OrderIdReq {
  std::string order_id;
};

std::uint64_t read_order_id(const std::string& text) { return features::wallet::parse_u64(text, "order_id"); }

// The failure in flight as a node error; anything that is none becomes a storage failure with its
// own text, so that a job always ends in its event.
NodeError current_failure() {
  // Call this only from inside a catch handler: the bare rethrow below needs an exception in
  // flight, and without one it ends the program.
  if (auto failure = NodeError::from_current_exception()) return std::move(*failure);
  try {
    throw;
  } catch (const std::exception& error) {
    return NodeError::storage(error.what());
  } catch (...) {
    return NodeError::storage("unknown failure");
  }
}

// One retrieval check against a provider that failed the download. It reports to nobody: its
// outcome shows in the owner's retrieval-challenge list.
runtime::Task<void> check_failed_provider(
    std::shared_ptr<const features::retrieval_challenge::RetrievalChallengeService> challenges, std::uint64_t order_id,
    std::uint32_t slot) {
  // Everything is caught here, so one check that fails leaves the job and its other checks
  // running.
  try {
    co_await challenges->open_challenge(order_id, slot);
  } catch (...) {
    const NodeError failure = current_failure();
    kCommandsLog.info("không mở được thách thức truy xuất",
                      {{"order_id", order_id}, {"slot", slot}, {"error", failure.display()}});
  }
}

// Asks the job's own tasks to stop where they wait and waits until they have.
runtime::Task<void> stop_all(runtime::TaskSet& tasks) {
  // The abort only asks; the join is what makes sure no task still runs when the caller's frame,
  // which owns the set, goes away.
  tasks.abort_all();
  co_await tasks.join_all();
}

}  // namespace

std::string new_job_id() {
  std::array<std::uint8_t, 6> bytes{};
  // RAND_bytes answers 1 on success. Going on after another answer could give several jobs the
  // same id, made of the zeros the array starts with.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw NodeError::storage("the random generator failed");
  }
  return hex::encode(bytes);
}

runtime::Task<nlohmann::json> download_file(DownloadJob job, std::filesystem::path default_folder,
                                           const nlohmann::json& req) {
  auto request = read_request<DownloadFileReq>(req, "struct R", json::required("order_id", &DownloadFileReq::order_id),
                                               json::nullable("dest_dir", &DownloadFileReq::dest_dir));
  // Parsed before anything is spawned, so a bad id is thrown to the caller and no job starts.
  job.order_id = read_order_id(request.order_id);
  job.folder = request.dest_dir ? std::filesystem::path(*request.dest_dir) : std::move(default_folder);
  job.job_id = new_job_id();
  // Built while the job is still whole: the next steps move it away, its id included.
  nlohmann::json answer{{"job_id", job.job_id}, {"order_id", std::move(request.order_id)}};
  // Copied out first, because the job, with its own spawn inside, is moved into the task that this
  // function is called with.
  const auto spawn = job.spawn;
  co_await spawn(download_task(std::move(job)));
  co_return answer;
}

runtime::Task<void> download_task(DownloadJob job) {
  std::optional<features::download::DownloadResult> result;
  std::optional<NodeError> failure;
  // Holds the tasks the download starts through the trail and later the provider checks. It lives
  // outside the try block, so it is still there to be joined after a failed download.
  runtime::TaskSet follow_ups(co_await boost::asio::this_coro::executor);
  features::download::DownloadTrail trail;
  trail.follow_ups = &follow_ups;
  try {
    auto downloading = job.downloads->download_own_file(job.order_id, job.folder, &trail);
    auto stopped = job.stop.cancelled();
    // The stop wait goes first, so index 0 means stopped and index 1 carries the download's
    // result. A download that throws lands in the handler below.
    auto ended = co_await runtime::race(std::move(stopped), std::move(downloading));
    if (ended.index() == 0) {
      co_await stop_all(follow_ups);
      co_return;
    }
    result = std::move(std::get<1>(ended));
  } catch (...) {
    // Only stored here, since a coroutine cannot co_await inside a handler. From here on exactly
    // one of result and failure is set, which the payload's choice relies on.
    failure = current_failure();
    kCommandsLog.warn("tải xuống thất bại", {{"order_id", job.order_id}, {"error", failure->display()}});
  }
  const nlohmann::json payload = result ? views::download_progress_json(job.job_id, job.order_id, *result)
                                        : views::download_progress_json(job.job_id, job.order_id, *failure, trail.asked);
  job.sink->emit(kDownloadProgress, payload);
  // The checks start after the event is out, so a slow provider does not delay the news of the
  // finished file. Failed slots 2 and 5, for example, give two tasks that run side by side.
  if (result) {
    for (const auto& failed : result->failed) {
      follow_ups.spawn(check_failed_provider(job.challenges, job.order_id, failed.slot));
    }
  }
  // A new wait on the token, as the first one was moved into the earlier race. If the stop wins,
  // the remaining tasks are aborted and joined before the set is destroyed.
  auto stopped = job.stop.cancelled();
  auto joined = follow_ups.join_all();
  auto settled = co_await runtime::race(std::move(stopped), std::move(joined));
  if (settled.index() == 0) co_await stop_all(follow_ups);
}

// The service and the request are held by reference, so the caller must keep both alive until the
// task ends, unlike a job, which owns its references.
runtime::Task<nlohmann::json> download_wait(const features::download::DownloadService& downloads,
                                           const nlohmann::json& req) {
  auto request = read_request<DownloadWaitReq>(req, "struct R", json::required("order_id", &DownloadWaitReq::order_id),
                                               json::required("dest_dir", &DownloadWaitReq::dest_dir),
                                               json::defaulted("public", &DownloadWaitReq::is_public, false));
  const std::uint64_t order_id = read_order_id(request.order_id);
  std::filesystem::path folder(std::move(request.dest_dir));
  auto downloading = request.is_public ? downloads.download_public(order_id, std::move(folder))
                                       : downloads.download_own_file(order_id, std::move(folder));
  const auto result = co_await std::move(downloading);
  co_return views::download_result_json(result);
}

runtime::Task<nlohmann::json> mark_public(const features::public_read::PublicReadService& public_read,
                                         const chain::ChainClient& chain, const nlohmann::json& req) {
  const auto request =
      read_request<OrderIdReq>(req, "struct OrderIdReq", json::required("order_id", &OrderIdReq::order_id));
  const std::uint64_t order_id = read_order_id(request.order_id);
  auto marked = co_await public_read.mark_public(order_id);
  // The link is added only once the transaction's outcome is in: if that wait throws, the caller
  // gets the error and no link.
  auto outcome = tx_outcome(std::move(marked.tx_hash), chain);
  nlohmann::json answer = co_await std::move(outcome);
  answer["public_url"] = std::move(marked.public_url);
  co_return answer;
}

}  // namespace vortan::api::commands
