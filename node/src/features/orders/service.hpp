// The order service: the one object through which the owner's side of the market works. It holds
// what the storage orders share (the staging root, the database, the mirror, the keys, the chain
// port, the shard sender, the clock, the upload-progress broadcast, the running upload jobs and the
// wake-up signals of the upload worker and the matching loop) and offers the quotes, the upload
// inspection and fee estimate, the files list, the upload queue and its pipeline, the recording of
// placed orders, shard sending and order cancellation. One OrderService per node, shared by
// reference counting; every method may be called from any task at once. The job map is its only
// lock (`jobs`): held for each check-and-change of an upload's row and job, never while an upload
// runs.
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
#include "features/orders/ports.hpp"
#include "features/orders/pricing.hpp"
#include "features/orders/repo.hpp"
#include "net/pace.hpp"
#include "vortan/codec/stream/erasure.hpp"

namespace vortan::features::keys {
class KeysService;
}

namespace vortan::features::orders {

// The handle of one running upload. Copies share the flag, the progress cell and the token.
struct UploadJob {
  UploadJob();

  // Read by the preparation between blocks of work.
  std::shared_ptr<std::atomic<bool>> cancel;
  // The progress cell as the preparation is given it; every job has one.
  std::optional<std::shared_ptr<runtime::WatchSender<std::uint8_t>>> prepare_progress;
  // The same cell, which the pipeline follows.
  std::shared_ptr<runtime::WatchSender<std::uint8_t>> progress;
  // The job's own token, not derived from the node's.
  runtime::CancelToken token;
  // Set while the order transaction waits for the user in the browser wallet: a cancel then only
  // withdraws the request, and the run ends once the wallet can no longer hand back a hash.
  std::shared_ptr<std::atomic<bool>> in_wallet;

  // Sets the flag, then cancels the token. Idempotent.
  void cancel_job() const;
  bool is_cancelled() const { return token.is_cancelled(); }
};

// One upload-progress event.
struct UploadProgress {
  std::string upload_id;              // signed decimal
  std::optional<std::string> status;  // none once the upload has left the queue
  std::uint8_t percent = 0;
  std::optional<std::string> order_id;  // once the upload is an order
  std::optional<std::string> error;     // the user message of the failure

  friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
};

// A preparation as its stored row and staging folder give it back.
struct PreparedUpload {
  std::string name;
  std::vector<chain::Hash> roots;  // one per shard, shard order
  std::vector<std::uint64_t> leaf_counts;
  db::Bytes manifest;
  std::filesystem::path staging_dir;
  std::uint64_t plaintext_len = 0;
  codec::stream::Layout layout;

  friend bool operator==(const PreparedUpload&, const PreparedUpload&) = default;
};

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

inline constexpr std::string_view kRemoveStagingText = "Could not delete the temporary files of this upload: ";
// Why a cancelled upload whose order transaction was already sent is kept, as a failed upload.
inline constexpr std::string_view kSentBeforeCancelText =
    "The order transaction was already sent, so the upload was kept: its shards are sent once the order is "
    "confirmed, and its unmatched part can then be cancelled.";
// What the row of an upload says once the endpoint no longer knows its order transaction: only what
// is known, since a copy of it held elsewhere may still be mined and paid.
inline constexpr std::string_view kLostByEndpointText =
    "The network lost the order transaction before it was mined. A copy of it may still be mined elsewhere, so "
    "the order may yet be placed and paid. Retry sends it again under the same nonce, so that the order is paid "
    "at most once.";
// Why an upload whose order transaction the endpoint lost is kept: a copy elsewhere may be mined.
inline constexpr std::string_view kLostKeptText =
    "The network lost the order transaction, but another node may still hold it and mine it until this wallet's "
    "next transaction takes its nonce, so the upload is kept with its shards. Retry sends the order again under "
    "the same nonce, so that it is paid at most once; once another transaction of this wallet has taken that "
    "nonce, the upload can be removed.";
// What the row of an upload says while MetaMask is asked for its order again, the earlier request
// perhaps still open there: each one confirmed would place an order.
inline constexpr std::string_view kRejectEarlierText = sentence::kRejectEarlier;
// What the row of an upload cancelled while MetaMask holds its request says until MetaMask answers
// or the request ends: the prompt open there can still be confirmed, and would be paid.
inline constexpr std::string_view kCancelAskedInWalletText = sentence::kCancelAskedInWallet;
// Begins the row's text when that request ended without an answer.
inline constexpr std::string_view kCancelUnansweredText = sentence::kCancelUnanswered;
// Why an upload whose order MetaMask was asked to send, and never handed back, is kept.
inline constexpr std::string_view kWalletMaySendText = sentence::kWalletMaySend;

// Removes a staging folder: up to 10 attempts on the blocking pool, 200 ms apart (a pause follows
// every failure, the last one too); a folder already gone counts as removed. Storage
// kRemoveStagingText and the last failure's text after the tenth.
runtime::Task<void> remove_staging(const runtime::Clock& clock, std::filesystem::path folder,
                                   RemoveFolder remove = remove_folder);

// The sentence the interface shows for an error, stored with a failed upload and sent in its
// progress events. The node passes the interface's own; empty: the error's text.
using UserMessage = std::function<std::string(const NodeError&)>;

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

// The start request, its price as typed.
struct StartUploadRequest {
  std::string path;
  std::uint32_t k = 0;
  std::string price;
  std::uint64_t duration = 0;
};

struct PlaceOrderRequest {
  std::string path;
  std::uint64_t duration = 0;
  pricing::PricingRequest price;
  std::optional<std::uint32_t> k;
};

// What a direct placement answers: the placement, and the quote it was made at.
struct PlacedOrder {
  std::uint64_t order_id = 0;
  std::string tx_hash;
  OrderQuote quote;
};

// One entry of the upload list.
struct UploadView {
  std::optional<std::string> order_id;  // always none for a pending upload
  std::string upload_id;
  std::string name;
  std::string kind;  // "file" or "folder"
  std::uint64_t size_bytes = 0;
  std::int64_t created_at = 0;
  std::string status;
  std::uint8_t percent = 0;  // 0 to 100
  std::optional<std::string> error;
  std::string price;
  std::int64_t duration = 0;
  std::int64_t k = 0;
  std::int64_t total_slots = 0;  // 3k, at most 2^63 - 1

  friend bool operator==(const UploadView&, const UploadView&) = default;
};

// A placement that reached the chain: its order and the transaction.
struct PlacementOutcome {
  std::uint64_t order_id = 0;
  std::string tx_hash;
};

// One provider chosen for one open slot.
struct SlotChoice {
  std::uint32_t slot = 0;
  std::string provider;  // lower-cased
  std::string endpoint;

  friend bool operator==(const SlotChoice&, const SlotChoice&) = default;
};

// How long one shard send may take. Its bytes must keep `pace`: a floor in every window, and all of
// them within the order's send window plus their length at an average rate, so a provider that
// takes a large shard at a healthy rate is never cut for its size while one that trickles is.
// Once the last byte is out the provider builds the shard's tree and matches the slot before it
// answers: `answer` gives it a fixed time for the match and its tree's share, sized from the shard.
struct SendLimits {
  net::PaceLimits pace;
  runtime::Duration answer{};
};
// The sender sees its bytes move only as the provider hands back flow-control credit, which comes
// in steps of up to half the provider's 8 MiB stream window: a window much shorter than a minute
// would take the steady pace of a provider that reads slowly for stalls.
inline constexpr runtime::Duration kSendRateWindow = std::chrono::seconds(60);
inline constexpr std::uint64_t kSendRateFloor = 2 << 20;      // bytes in each window
inline constexpr std::uint64_t kSendAverageRate = 256 << 10;  // bytes a second, past the send window
inline constexpr runtime::Duration kAnswerBase = std::chrono::seconds(120);
inline constexpr std::uint64_t kAnswerHashRate = 8 << 20;  // bytes a second the provider hashes, at the least
SendLimits send_limits(std::uint64_t shard_bytes, std::uint64_t window_secs);

// What the quote tells of the rate one send reaches: the median, in bytes a second from the first
// byte to the last, of the latest pass's sends that the provider took; kept in the settings so
// that it outlives a restart. Shards under kRateSampleBytes measure the round trips more than the
// rate and are left out.
inline constexpr std::string_view kSendRateKey = "orders.send_rate";
inline constexpr std::uint64_t kRateSampleBytes = 8 << 20;

// The cheapest fitting offers (active, automatic matching, enough capacity and duration, the order
// price within their tolerance, their provider not excluded), cheapest and then oldest first,
// paired with the open slots from the lowest, as far as the shorter list goes. `excluded` holds
// lower-cased addresses.
std::vector<SlotChoice> choose_providers(const std::vector<chain_sync::ChainOffer>& offers,
                                         const std::vector<std::uint32_t>& open_slots,
                                         const std::set<std::string>& excluded, u128 order_price,
                                         std::uint64_t min_capacity, std::uint64_t min_duration);

// "{whole}.{six decimals} ETH" of wei, truncated; USDG base units with every digit they have, at
// least two decimals and no trailing zero past them, as the window writes every USDG amount.
std::string format_eth(u128 wei);
std::string format_usdg(u128 base_units);

// The upload id of the interface: white space around it, an optional sign, decimal digits in
// the signed 64-bit range; InvalidInput "Invalid upload_id." otherwise.
std::int64_t parse_upload_id(std::string_view text);
// NotFound "This upload is no longer in the list.".
NodeError err_upload_gone();
// Coded "Rejected in MetaMask." (Unauthorized).
NodeError err_rejected_in_metamask();

class OrderService {
 public:
  using JobMap = std::unordered_map<std::int64_t, UploadJob>;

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

  // The upload queue. Each check-and-change holds the job map's lock; progress events and wake-ups
  // go out after it is released.
  //
  // Checks the request, the backup, the quote, the fee and the wallet's balances, then queues the
  // upload as 'waiting' and wakes the worker. InvalidInput for a bad request; InsufficientFunds
  // when the wallet cannot pay the order or its network fee.
  runtime::Task<UploadView> start_upload(StartUploadRequest request);
  // A queued upload is removed with its staging folder, unless its order transaction is out: then
  // it is kept as failed with its shards (Conflict kSentBeforeCancelText), since its order may be
  // on the chain. A running one is cancelled through its job and waited for (up to 300 reads
  // 100 ms apart). None once the upload is gone; the kept upload's entry when its order waits in
  // the browser wallet, which may still send it: the request is taken back, and the row says so.
  // Conflict for a status that cannot be cancelled, for a run that failed first and for one that
  // did not stop in time.
  runtime::Task<std::optional<UploadView>> cancel_upload(std::int64_t upload_id);
  // A failed or interrupted upload queued again; its preparation is kept when it can be restored.
  runtime::Task<UploadView> retry_upload(std::int64_t upload_id);
  // A failed or interrupted upload removed with its staging folder. Conflict, the row kept with its
  // shards, while its order may still be mined or sent from the browser wallet (kLostKeptText for
  // a transaction the endpoint lost whose nonce is still free).
  runtime::Task<void> remove_upload(std::int64_t upload_id);
  // Runs one upload of a file at once, outside the queue, under its own job; a node stop does not
  // interrupt it. The pipeline's errors after the row is settled.
  runtime::Task<PlacedOrder> place_order_file(PlaceOrderRequest request);
  UploadView upload_view(const repo::PendingUpload& row) const;

  // The pipeline of one upload, from its row to the order placed and recorded (the row deleted).
  // Resumes from what an earlier run left: a stored transaction is looked up before anything else
  // and never placed a second time while it may still be mined; a complete stored preparation is
  // not prepared again. Never writes 'failed': the caller settles the row. Requires: one run per
  // row at a time (each running upload has exactly one job).
  runtime::Task<PlacementOutcome> run_upload(repo::PendingUpload row, UploadJob job, runtime::CancelToken stop);
  // Status (error cleared) and then the progress event; no event when the write fails.
  runtime::Task<void> set_status_and_emit(std::int64_t upload_id, std::string status, std::uint8_t percent);

  // Recording. The order, its slots and the local file written from what this node knows, without
  // waiting for the chain follower; a failed mirror write is logged and the local file still
  // written. Database errors of the local file pass through.
  runtime::Task<void> record_placed_order(const PreparedUpload& prepared, const repo::PendingUpload& pending,
                                          std::uint64_t order_id);
  // Records, then deletes the pending upload; a failed recording keeps it.
  runtime::Task<void> finish_placed_order(const PreparedUpload& prepared, const repo::PendingUpload& pending,
                                          std::uint64_t order_id);
  // Up to `attempts` (at least 1) lookups 500 ms apart; a failed lookup is logged and retried. The
  // cancelled error when `cancel` fires during a pause; Pending after the last attempt.
  runtime::Task<PlacementStatus> read_order_receipt(std::string tx_hash, runtime::CancelToken cancel,
                                                    std::uint32_t attempts);

  // The upload worker's steps.
  //
  // Node start, before any task: every upload left waiting, preparing, waiting for MetaMask, or
  // placing without a transaction becomes 'interrupted' with its staging folder removed.
  runtime::Task<void> interrupt_unfinished();
  runtime::Task<void> mark_interrupted(const repo::PendingUpload& row);
  // Each upload not running whose transaction is out (left placing, failed or interrupted) is
  // looked up: recorded when the order is on chain, made placeable again when its transaction can
  // no longer be mined (reverted, or its nonce held by another), kept with its hash and its
  // preparation while it may still be mined. The worker runs it on every round, so a placement
  // mined late is noticed without the user.
  runtime::Task<void> resume_placing(runtime::CancelToken token, std::uint32_t attempts);
  // Puts back in the queue the uploads that failed, before anything was sent, because the chain
  // could not be reached, once it answers again (resume_placing does so first).
  runtime::Task<void> retry_failed_offline();
  // Takes the oldest waiting upload, runs it and settles it; false when nothing waited.
  runtime::Task<bool> process_next_upload(runtime::CancelToken token);

  // One matching pass over the placed orders that still have a staging folder: assignments
  // followed up, the folder removed once no slot is open, shards sent to the chosen providers,
  // each send bounded by the send deadline. The first database or chain error ends the pass.
  runtime::Task<void> send_shards();
  // Before the first pass: sends that an ended run left under way are due again at once.
  runtime::Task<void> resume_sends();

  // Cancels the unmatched part of the caller's order on chain and brings the mirror and the staging
  // folder in line at once; the transaction's hash. NotFound "Order not found.", Unauthorized for
  // another owner's order, before anything is sent.
  runtime::Task<std::string> cancel_order(std::uint64_t order_id);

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

  std::string message_of(const NodeError& error) const;
  // `pending_message`: what the row says while its order is not on chain (why it waits).
  // A row whose request to the browser wallet ended without a hash, settled once the wallet can no
  // longer send it: recorded when its order came, else 'failed' with nothing paid.
  runtime::Task<void> settle_wallet_request(const repo::PendingUpload& listed);
  // A row none of whose transactions or requests can ever place its order: no hash or nonce kept,
  // and 'failed', saying whether a reverted one paid its gas (`mined`), its preparation kept.
  runtime::Task<void> mark_never_placed(const repo::PendingUpload& row, bool mined = false);
  runtime::Task<void> record_or_keep(const repo::PendingUpload& row, std::optional<std::uint64_t> order_id,
                                     std::optional<std::string> pending_message = std::nullopt);
  // What became of the row's transaction (looked up unless `looked_up` says), one that can never
  // be mined (its nonce held by another) as Reverted.
  runtime::Task<PlacementStatus> settled_status(const repo::PendingUpload& row,
                                                std::optional<PlacementStatus> looked_up = std::nullopt);
  // Whether the endpoint knows none of the row's transactions while their nonce (known to the
  // node) is still free: lost, so a replacement of that nonce is the only way on. False when a
  // lookup fails, the nonce is not known or the wallet is a browser wallet (it picks its nonces).
  runtime::Task<bool> placement_lost(const repo::PendingUpload& row);
  // Whether the endpoint knows none of the row's transactions; false when a lookup fails.
  runtime::Task<bool> placement_unknown(const repo::PendingUpload& row);
  // The nonce of the row's transaction read from the chain and stored, for a wallet that chose it
  // itself; none while the endpoint does not know the transaction.
  runtime::Task<std::optional<std::int64_t>> learn_nonce(const repo::PendingUpload& row);
  // What became of a placement whose nonce another transaction took: the order of this wallet
  // with the row's manifest (the same order sent again from the browser wallet under another
  // hash), else dead; for a browser wallet dead only once the mirror has read up to the chain's
  // head, and pending until then.
  runtime::Task<PlacementStatus> taken_by_another(const repo::PendingUpload& row);
  // The order of the account asked (request_account) in the mirror whose manifest is the row's,
  // as Placed; Pending when the mirror or the wallet cannot be read; none when there is no such
  // order.
  runtime::Task<std::optional<PlacementStatus>> placed_in_mirror(const repo::PendingUpload& row);
  // The account a browser wallet's request was made from (the wallet's account now for a row noted
  // without one).
  runtime::Task<std::string> request_account(const repo::PendingUpload& row);
  // Whether the mirror has read every block up to the chain's head; false when either is unknown.
  runtime::Task<bool> mirror_at_head();
  // Whether the account asked has sent a transaction at or past the row's wallet_nonce (pending
  // ones counted); true when the count cannot be read.
  runtime::Task<bool> wallet_sent_since(const repo::PendingUpload& row);
  // What became of a placement handed to the browser wallet whose request ended without a hash
  // (the row's wallet_nonce): Placed once its order is in the mirror; Reverted once the wallet has
  // used that nonce and the mirror, read up to the head, holds no such order; Pending until then
  // (also when the chain cannot be read), since the wallet may still send it.
  runtime::Task<PlacementStatus> wallet_request_status(const repo::PendingUpload& row);
  // The text a kept row shows after `base`: why it is kept while the wallet may still send it.
  static std::string kept_for_wallet(const repo::PendingUpload& row, std::string base);
  // The row of a run that ended without its order: kept with its transaction and preparation when
  // one is out, else its staging removed; then 'failed' with the message, and the event.
  runtime::Task<void> keep_failed(std::int64_t upload_id, const std::string& message);
  runtime::Task<bool> finish_upload(const repo::PendingUpload& row, const UploadJob& job,
                                    std::optional<PlacementOutcome> outcome, std::exception_ptr failure,
                                    const runtime::CancelToken& token);
  runtime::Task<PreparedUpload> prepare(const repo::PendingUpload& row, const UploadJob& job,
                                        const runtime::CancelToken& stop);
  runtime::Task<PlacementOutcome> await_placement(const PreparedUpload& prepared, const repo::PendingUpload& row,
                                                  std::string tx_hash, const runtime::CancelToken& stop);
  runtime::Task<void> send_order_shards(const repo::LocalFile& file);
  runtime::WakeSignal upload_wake_;
  runtime::WakeSignal matching_wake_;
};

// Slots of an order counted by their status, 0 to 4; other statuses are not counted.
std::array<std::uint64_t, 5> count_by_status(const std::vector<chain_sync::ChainSlot>& slots);
// Status of the files list from the counts of an order's slots by status (index 0 to 4).
std::string file_status(const std::array<std::uint64_t, 5>& by_status);
// The order-progress stage of an order of n slots.
std::string progress_stage(std::int64_t n, std::uint64_t matched, std::uint64_t open, bool sending);

}  // namespace vortan::features::orders
