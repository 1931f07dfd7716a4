// The order service: the one object through which the owner's side of the market works. It holds
// what the steps of an order share and owns their pieces, each in its own header, and forwards to
// them. One OrderService per node, shared by reference counting; every method is safe from any task.
//
// What it holds: the ports, the upload-progress broadcast, the running uploads' jobs and the
// wake-ups of the upload worker and the matching loop; it answers the quotes, the inspections and
// the read models itself. Its pieces, each built from the ones before it: OrderPlacement
// (placement.hpp), ShardMatching (matching.hpp), UploadQueue (queue.hpp), UploadWorker
// (worker.hpp). The job map is its only lock (`jobs`): held for each check-and-change of an
// upload's row and job, never while an upload runs.
#pragma once

#include <array>
#include <atomic>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/sync.hpp"
#include "base/runtime/wake_signal.hpp"
#include "base/runtime/watch.hpp"
#include "chain/types.hpp"
#include "features/chain_sync/service.hpp"
#include "features/orders/matching.hpp"
#include "features/orders/placement.hpp"
#include "features/orders/ports.hpp"
#include "features/orders/pricing.hpp"
#include "features/orders/queue.hpp"
#include "features/orders/repo.hpp"
#include "features/orders/types.hpp"
#include "features/orders/worker.hpp"
#include "vortan/codec/stream/erasure.hpp"

namespace vortan::features::keys {
class KeysService;
}

namespace vortan::features::orders {

// What an upload of a file or folder would amount to.
struct UploadInspection {
  std::string path;
  std::string name;
  std::string kind;  // "file" or "folder"
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t encrypted_bytes = 0;
  std::uint32_t k = 0;
  std::uint32_t n = 0;
  std::uint64_t shard_bytes = 0;
  bool estimated = false;  // a folder's packed size is an estimate

  friend bool operator==(const UploadInspection&, const UploadInspection&) = default;
};

// A slot taken on chain by a provider to which this node never handed the slot's shard.
struct UnsentSlot {
  std::int64_t slot = 0;
  std::string provider;

  friend bool operator==(const UnsentSlot&, const UnsentSlot&) = default;
};

// An open slot whose every send came to nothing, with none under way, long after its order was
// placed: each provider tried refused the shard or could not be reached, as when another party's
// puts of the order keep them busy. The way forward is the cancellation of the unmatched part.
struct StalledSlot {
  std::int64_t slot = 0;
  std::int64_t providers = 0;  // the providers its shard was sent to
  bool retrying = false;       // one of them is to be asked again

  friend bool operator==(const StalledSlot&, const StalledSlot&) = default;
};

// The time an order is given to fill before an open slot whose sends all failed is told as stalled:
// by then a provider with room has had its try, and a refusal for a passing reason its retries.
inline constexpr std::int64_t kStalledAfterSecs = 600;

// One order of this wallet in the files list.
struct FileEntry {
  std::int64_t order_id = 0;
  std::string name;
  std::string status;  // "degraded", "partial", "matching", "stored", "expired" or "cancelled"
  std::string price;
  std::int64_t size_bytes = 0;
  std::int64_t created_at = 0;
  std::int64_t duration = 0;
  std::int64_t k = 0;
  std::int64_t total_slots = 0;
  std::uint64_t matched_slots = 0;
  std::uint64_t open_slots = 0;
  bool is_public = false;
  // Known only for the orders uploaded from this node, which keeps a record of every delivery.
  std::vector<UnsentSlot> unsent_slots{};
  std::vector<StalledSlot> stalled_slots{};

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct OrderProgress {
  std::string order_id;
  std::string stage;  // "matched", "failed", "sending_shards" or "matching"
  std::uint64_t matched_slots = 0;
  std::uint64_t total_slots = 0;

  friend bool operator==(const OrderProgress&, const OrderProgress&) = default;
};

struct OrderProgressEntry {
  OrderProgress progress;
  bool is_public = false;
  // What else the owner's files list shows of the order (its row's status, its newest event),
  // compared beside the progress and never sent, so that a change the row would show reloads the
  // window's list; empty when it was not read.
  std::string row{};

  friend bool operator==(const OrderProgressEntry&, const OrderProgressEntry&) = default;
};

// Removes a folder with everything in it; the seam through which tests make a removal fail.
using RemoveFolder = std::function<std::error_code(const std::filesystem::path&)>;
std::error_code remove_folder(const std::filesystem::path& folder);

// Removes a staging folder: up to 10 attempts on the blocking pool, 200 ms apart (a pause follows
// every failure, the last one too); a folder already gone counts as removed. Storage
// kRemoveStagingText and the last failure's text after the tenth.
runtime::Task<void> remove_staging(const runtime::Clock& clock, std::filesystem::path folder,
                                   RemoveFolder remove = remove_folder);

struct OrderServicePorts {
  std::filesystem::path staging_root;
  db::Pool pool;
  std::shared_ptr<chain_sync::ChainSyncService> chain_sync;
  std::shared_ptr<const keys::KeysService> keys;
  std::shared_ptr<const OrdersChain> chain;
  std::shared_ptr<const runtime::Clock> clock;
  std::shared_ptr<const ShardSender> shards;
  UserMessage user_message;
};

// Coded "Rejected in MetaMask." (Unauthorized).
NodeError err_rejected_in_metamask();
class OrderService {
 public:
  using JobMap = orders::JobMap;

  explicit OrderService(OrderServicePorts ports);
  static std::shared_ptr<OrderService> make_shared(OrderServicePorts ports);
  OrderService(const OrderService&) = delete;
  OrderService& operator=(const OrderService&) = delete;

  const db::Pool& pool() const { return pool_; }
  const OrdersChain& chain() const { return *chain_; }
  const runtime::Clock& clock() const { return *clock_; }

  // The clock in whole seconds, 2^63 - 1 at most.
  std::int64_t now() const;
  // "pending-{id}" under the staging root.
  std::filesystem::path staging_dir(std::int64_t upload_id) const;

  // Every event sent after the call; a subscriber more than 256 behind loses the oldest.
  runtime::BroadcastReceiver<UploadProgress> subscribe_progress() const;
  // Never waits or fails; without a subscriber the event is dropped.
  void emit_upload_progress(std::int64_t upload_id, std::optional<std::string> status, std::uint8_t percent,
                            std::optional<std::uint64_t> order_id, std::optional<std::string> error) const;

  // The row's preparation when all of it is there, readable and matched by shard files of the
  // layout's size in the staging folder; none otherwise. The files' sizes are read on the blocking
  // pool.
  runtime::Task<std::optional<PreparedUpload>> restore_prepared(const repo::PendingUpload& row) const;

  // Removes a staging folder (see remove_staging above) on the service's clock.
  runtime::Task<void> remove_staging(std::filesystem::path folder) const;

  // The sentence the interface shows for an error (the user message of the ports).
  std::string message_of(const NodeError& error) const;
  // The row of a run that ended without its order: kept with its transaction and preparation when
  // one is out, else its staging removed; then 'failed' with the message, and the event.
  runtime::Task<void> keep_failed(std::int64_t upload_id, const std::string& message);

  // The wake-ups of the upload worker and the matching loop; each remembers one.
  void notify_upload_wake() { upload_wake_.notify(); }
  void notify_matching_wake() { matching_wake_.notify(); }
  runtime::Task<void> wait_upload_wake() { return upload_wake_.wait(); }
  runtime::Task<void> wait_matching_wake() { return matching_wake_.wait(); }

  // The running uploads, guarded by their lock: hold it for each whole check-and-change.
  runtime::AsyncMutex<JobMap>& jobs() { return jobs_; }
  // Under the lock: an older job of the id is dropped.
  runtime::Task<void> register_job(std::int64_t upload_id, UploadJob job);
  runtime::Task<void> remove_job(std::int64_t upload_id);
  runtime::Task<std::optional<UploadJob>> find_job(std::int64_t upload_id);

  // Quotes. The offers and the period length are read afresh by every call.
  //
  // Chain from the port; InvalidInput "The price is too large." when one check's cost overflows.
  runtime::Task<CheckSchedule> check_schedule(u128 price, std::uint64_t shard_bytes, std::uint64_t duration) const;
  // InvalidInput "k and the duration must be greater than 0." before anything is read, then the
  // mirror's, the market price's, the port's and the cost rules' errors, in that order.
  runtime::Task<OrderQuote> quote(QuotePricing pricing, std::uint64_t shard_bytes, std::uint64_t duration,
                                  std::uint32_t k) const;
  runtime::Task<std::uint32_t> suggest_k() const;

  // Inspection and fee. InvalidInput "File or folder not found.", Storage for a listing failure,
  // the layout's codec error for a k it refuses.
  runtime::Task<UploadInspection> inspect_upload(std::filesystem::path path, std::uint32_t k) const;
  // The same with the suggested k.
  runtime::Task<UploadInspection> inspect(std::filesystem::path path) const;
  // The network fee in wei (decimal) of placing the quoted order: a placeholder order of its sizes
  // priced by the port. Sends nothing.
  runtime::Task<std::string> estimate_order_fee(const OrderQuote& quote) const;

  // The upload queue (see UploadQueue).
  UploadQueue& queue() { return queue_; }
  runtime::Task<UploadView> start_upload(StartUploadRequest request) {
    return queue_.start_upload(std::move(request));
  }
  runtime::Task<std::optional<UploadView>> cancel_upload(std::int64_t upload_id) {
    return queue_.cancel_upload(upload_id);
  }
  runtime::Task<UploadView> retry_upload(std::int64_t upload_id) { return queue_.retry_upload(upload_id); }
  runtime::Task<void> remove_upload(std::int64_t upload_id) { return queue_.remove_upload(upload_id); }
  runtime::Task<PlacedOrder> place_order_file(PlaceOrderRequest request) {
    return queue_.place_order_file(std::move(request));
  }
  UploadView upload_view(const repo::PendingUpload& row) const { return queue_.upload_view(row); }
  runtime::Task<std::string> cancel_order(std::uint64_t order_id) { return queue_.cancel_order(order_id); }

  // The placement of one upload (see OrderPlacement).
  OrderPlacement& placement() { return placement_; }
  runtime::Task<PlacementOutcome> run_upload(repo::PendingUpload row, UploadJob job, runtime::CancelToken stop) {
    return placement_.run_upload(std::move(row), std::move(job), std::move(stop));
  }

  // The upload worker's steps (see UploadWorker).
  UploadWorker& worker() { return worker_; }
  runtime::Task<void> interrupt_unfinished() { return worker_.interrupt_unfinished(); }
  runtime::Task<void> resume_placing(runtime::CancelToken token, std::uint32_t attempts) {
    return worker_.resume_placing(std::move(token), attempts);
  }
  runtime::Task<bool> process_next_upload(runtime::CancelToken token) {
    return worker_.process_next_upload(std::move(token));
  }

  // The shard matching (see ShardMatching).
  ShardMatching& matching() { return matching_; }
  runtime::Task<void> send_shards() { return matching_.send_shards(); }
  runtime::Task<void> resume_sends() { return matching_.resume_sends(); }

  // Read models. Every database failure ends them with its error.
  //
  // The queue, newest first, narrowed to names holding the query (letter case ignored).
  runtime::Task<std::vector<repo::PendingUpload>> list_uploads(std::optional<std::string> query) const;
  // The orders of `owner` (the node's wallet address, as the node writes it, whether or not the
  // wallet can sign now), highest id first; none for "".
  runtime::Task<std::vector<FileEntry>> list_files(std::string owner) const;
  // The stage of each of this wallet's orders; the port's Locked error without a wallet.
  runtime::Task<std::vector<OrderProgressEntry>> order_progress() const;

 private:
  std::filesystem::path staging_root_;
  db::Pool pool_;
  std::shared_ptr<chain_sync::ChainSyncService> chain_sync_;
  std::shared_ptr<const keys::KeysService> keys_;
  std::shared_ptr<const OrdersChain> chain_;
  std::shared_ptr<const runtime::Clock> clock_;
  std::shared_ptr<const ShardSender> shards_;
  UserMessage user_message_;
  // Sending only stores the event in the broadcast's own locked ring, so const callers may send.
  mutable runtime::BroadcastSender<UploadProgress> progress_{256};
  runtime::AsyncMutex<JobMap> jobs_;  // guards the running uploads' jobs

  runtime::WakeSignal upload_wake_;
  runtime::WakeSignal matching_wake_;
  // The pieces, in the order each is built from the ones before it.
  OrderPlacement placement_;
  ShardMatching matching_;
  UploadQueue queue_;
  UploadWorker worker_;
};

// Slots of an order counted by their status, 0 to 4; other statuses are not counted.
std::array<std::uint64_t, 5> count_by_status(const std::vector<chain_sync::ChainSlot>& slots);
// Status of the files list from the counts of an order's slots by status (index 0 to 4).
std::string file_status(const std::array<std::uint64_t, 5>& by_status);
// The order-progress stage of an order of n slots.
std::string progress_stage(std::int64_t n, std::uint64_t matched, std::uint64_t open, bool sending);

}  // namespace vortan::features::orders
