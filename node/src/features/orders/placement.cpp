// The upload pipeline of the order service: one pending upload prepared, re-quoted, placed through
// the wallet's sender and recorded, resuming from whatever an earlier run left in its row and its
// staging folder. Also the recording of a placed order and the lookup of a placement's receipt.
#include "features/orders/placement.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/logging.hpp"
#include "base/runtime/waits.hpp"
#include "base/sentences.hpp"
#include "base/text.hpp"
#include "base/units.hpp"
#include "chain/types.hpp"
#include "features/keys/service.hpp"
#include "features/orders/service.hpp"
#include "features/upload/service.hpp"
#include "store/db/settings.hpp"

namespace vortan::features::orders {
namespace {

constexpr logging::Logger kPlacementLog("vortan_node::features::orders::service");
constexpr auto kReceiptPause = std::chrono::milliseconds(500);
constexpr std::uint32_t kPipelineReceiptAttempts = 240;
// Every this many receipt reads the endpoint is asked whether it still knows the transaction.
constexpr std::uint32_t kLostLookEvery = 4;
constexpr std::int64_t kMaxStored = std::numeric_limits<std::int64_t>::max();

std::int64_t stored_u64(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(kMaxStored) ? kMaxStored : static_cast<std::int64_t>(value);
}

chain::U128 placement_amount(u128 value) {
  return (chain::U128(static_cast<std::uint64_t>(value >> 64)) << 64) | chain::U128(static_cast<std::uint64_t>(value));
}

std::string roots_json(const std::vector<chain::Hash>& roots) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& root : roots) array.push_back(chain::hash_text(root));
  return array.dump();
}

std::string leaf_counts_json(const std::vector<std::uint64_t>& counts) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto count : counts) array.push_back(count);
  return array.dump();
}

PreparedUpload prepared_of(const upload::PreparedFile& file) {
  PreparedUpload prepared;
  prepared.name = file.name;
  for (const auto& shard : file.shards) {
    prepared.roots.push_back(shard.root);
    prepared.leaf_counts.push_back(shard.leaf_count);
  }
  prepared.manifest = file.manifest;
  prepared.staging_dir = file.staging_dir;
  prepared.plaintext_len = file.plaintext_len;
  prepared.layout = file.layout;
  return prepared;
}

PlaceOrderParams params_of(const PreparedUpload& prepared, u128 price, std::uint64_t duration) {
  PlaceOrderParams params;
  params.price = placement_amount(price);
  params.duration = duration;
  params.shard_bytes = prepared.layout.shard_bytes;
  params.k = prepared.layout.k;
  params.roots = prepared.roots;
  params.leaf_counts = prepared.leaf_counts;
  params.manifest = prepared.manifest;
  return params;
}

NodeError not_confirmed_error() {
  return NodeError::chain(std::string(sentence::kOrderNotConfirmed));
}

NodeError reverted_error(const std::string& tx_hash) {
  return NodeError::chain(sentence::fill(sentence::kOrderReverted, {tx_hash}));
}

// A placed order whose shards are no longer on disk: placing it again would pay twice.
NodeError placed_without_shards_error() {
  return NodeError::storage(std::string(sentence::kPlacedWithoutShards));
}

// A step of the placement raced against the job's token and the stop token; the cancelled error
// when either fires first.
template <class T>
runtime::Task<T> placement_step(runtime::Task<T> step, const UploadJob& job, const runtime::CancelToken& stop,
                                 bool in_browser) {
  // A stop that came before the step must not let it begin: a placement once handed out may be
  // mined however the run ends.
  if (job.is_cancelled() || stop.is_cancelled()) throw upload::service::cancelled_error();
  try {
    auto outcome = co_await runtime::step_or_cancelled(std::move(step), job.token, stop);
    if (outcome.index() != 0) throw upload::service::cancelled_error();
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(outcome));
  } catch (const NodeError& error) {
    if (in_browser && error.kind() == NodeError::Kind::Coded && error.code() == ErrorCode::Unauthorized) {
      throw err_rejected_in_metamask();
    }
    throw;
  }
}

// The browser wallet's send: raced against the stop token only, since a cancel of the job is
// handed to the wallet itself (it withdraws the request and still hands back a hash already got).
// A rejection in the wallet is told as such, cancelled or not: nothing of the request is left.
// Once the job is cancelled any other end of the wait is the cancelled error, unless a hash came
// back.
runtime::Task<std::string> wallet_step(runtime::Task<std::string> step, const UploadJob& job,
                                       const runtime::CancelToken& stop) {
  if (job.is_cancelled() || stop.is_cancelled()) throw upload::service::cancelled_error();
  const runtime::CancelToken never;
  try {
    auto outcome = co_await runtime::step_or_cancelled(std::move(step), stop, never);
    if (outcome.index() != 0) throw upload::service::cancelled_error();
    co_return std::move(std::get<0>(outcome));
  } catch (const NodeError& error) {
    if (error.kind() == NodeError::Kind::Coded && error.code() == ErrorCode::Unauthorized) {
      throw err_rejected_in_metamask();
    }
    if (job.is_cancelled()) throw upload::service::cancelled_error();
    throw;
  }
}

// Where a preparation on the blocking pool leaves its end.
struct PreparationOutcome {
  std::optional<upload::PreparedFile> file;
  std::exception_ptr error;
  runtime::WatchSender<bool> done{false};
};

template <class Work>
runtime::Task<void> run_preparation(std::shared_ptr<PreparationOutcome> outcome, Work work) {
  try {
    outcome->file.emplace(co_await runtime::run_blocking(std::move(work)));
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done.send(true);
}

// Notes a placement's transaction in its row before the endpoint sees it.
runtime::Task<void> note_sent(db::Pool pool, std::int64_t upload_id, std::string tx_hash,
                              std::optional<std::uint64_t> nonce, std::shared_ptr<const runtime::Clock> clock) {
  std::optional<std::int64_t> stored_nonce;
  if (nonce) stored_nonce = stored_u64(*nonce);
  co_await repo::set_sent_tx(pool, upload_id, std::move(tx_hash), stored_nonce, stored_u64(clock->now()));
}

// Why a retry does not ask the browser wallet again.
constexpr std::string_view kWalletSentSinceText = sentence::kWalletSentSince;

// Why a retry does not ask the browser wallet from the account it uses now.
std::string account_left_text(const std::string& asked) {
  return sentence::fill(sentence::kAccountLeft, {asked});
}

// A wait that ends only with the race around it.
runtime::Task<bool> wait_never(const runtime::CancelToken& never) {
  co_await never.cancelled();
  co_return false;
}

}  // namespace

NodeError err_rejected_in_metamask() { return NodeError::coded(std::string(sentence::kRejectedInMetaMask), ErrorCode::Unauthorized); }

runtime::Task<std::string> OrdersChain::send_place_order_noted(PlaceOrderParams order, NoteSent note) const {
  std::string tx_hash = co_await send_place_order(std::move(order));
  co_await note(tx_hash, std::nullopt);
  co_return tx_hash;
}

runtime::Task<std::string> OrdersChain::send_place_order_planned(PlaceOrderParams order, NoteSent note,
                                                                 PlacementSend how) const {
  if (how.nonce) throw NodeError::chain(std::string(sentence::kCannotReplaceTransaction));
  co_return co_await send_place_order_noted(std::move(order), std::move(note));
}

runtime::Task<bool> OrdersChain::nonce_used(std::string, std::uint64_t) const { co_return false; }

runtime::Task<std::optional<std::uint64_t>> OrdersChain::next_nonce(std::string) const { co_return std::nullopt; }

runtime::Task<std::optional<std::uint64_t>> OrdersChain::transaction_nonce(std::string) const {
  co_return std::nullopt;
}

runtime::Task<std::optional<std::uint64_t>> OrdersChain::head_block() const { co_return std::nullopt; }

namespace {

// The row's transaction first, then those it replaced.
std::vector<std::string> placement_hashes(const repo::PendingUpload& row) {
  std::vector<std::string> hashes;
  if (row.tx_hash) hashes.push_back(*row.tx_hash);
  if (row.earlier_tx) {
    for (const auto& hash : text::split_whitespace(*row.earlier_tx)) {
      if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) hashes.emplace_back(hash);
    }
  }
  return hashes;
}

}  // namespace

OrderPlacement::OrderPlacement(const OrderService& service, const OrderServicePorts& ports)
    : service_(service),
      pool_(ports.pool),
      chain_sync_(ports.chain_sync),
      keys_(ports.keys),
      chain_(ports.chain),
      clock_(ports.clock) {}

runtime::Task<PlacementStatus> OrderPlacement::settled_status(const repo::PendingUpload& row,
                                                              std::optional<PlacementStatus> looked_up) {
  if (!row.tx_hash) co_return PlacementReverted{};
  const PlacementStatus status = looked_up ? *looked_up : co_await chain_->placement_status(*row.tx_hash);
  if (!std::holds_alternative<PlacementPending>(status)) co_return status;
  // The transactions it replaced share its nonce: any one of them may be the one mined.
  const auto hashes = placement_hashes(row);
  for (std::size_t i = 1; i < hashes.size(); ++i) {
    const PlacementStatus earlier = co_await chain_->placement_status(hashes[i]);
    if (!std::holds_alternative<PlacementPending>(earlier)) co_return earlier;
  }
  std::optional<std::int64_t> nonce = row.tx_nonce;
  if (!nonce) nonce = co_await learn_nonce(row);
  if (!nonce || *nonce < 0) {
    // Sent again from the browser wallet under another hash, perhaps: found by its manifest.
    if (const auto placed = co_await placed_in_mirror(row)) co_return *placed;
    co_return status;
  }
  bool taken = false;
  try {
    const std::string owner = co_await chain_->owner_address();
    taken = co_await chain_->nonce_used(owner, static_cast<std::uint64_t>(*nonce));
  } catch (const NodeError& error) {
    // Without the wallet or the count the transaction is taken as still able to be mined.
    kPlacementLog.info("chưa đọc được nonce của ví", {{"error", error.display()}});
  }
  if (!taken) co_return status;
  // The nonce is taken: mined just now, or by another transaction, in which case none of these
  // ever will be. A second look tells which.
  for (const auto& hash : hashes) {
    const PlacementStatus again = co_await chain_->placement_status(hash);
    if (!std::holds_alternative<PlacementPending>(again)) co_return again;
  }
  co_return co_await taken_by_another(row);
}

runtime::Task<std::optional<std::int64_t>> OrderPlacement::learn_nonce(const repo::PendingUpload& row) {
  if (!row.tx_hash) co_return std::nullopt;
  std::optional<std::uint64_t> nonce;
  try {
    nonce = co_await chain_->transaction_nonce(*row.tx_hash);
  } catch (const NodeError& error) {
    kPlacementLog.info("chưa tra được nonce của giao dịch đặt lệnh", {{"error", error.display()}});
  }
  if (!nonce) co_return std::nullopt;
  const std::int64_t stored = stored_u64(*nonce);
  co_await repo::set_tx_nonce(pool_, row.id, stored, service_.now());
  co_return stored;
}

runtime::Task<std::string> OrderPlacement::request_account(const repo::PendingUpload& row) {
  if (row.wallet_account) co_return *row.wallet_account;
  // A request noted before its account was: made from the wallet's account as it is now.
  co_return co_await chain_->owner_address();
}

runtime::Task<std::optional<PlacementStatus>> OrderPlacement::placed_in_mirror(const repo::PendingUpload& row) {
  if (!row.manifest) co_return std::nullopt;
  try {
    const std::string owner = co_await request_account(row);
    for (const auto& order : co_await chain_sync_->list_orders_by_owner(owner)) {
      if (order.manifest == row.manifest && order.order_id > 0) {
        co_return PlacementPlaced{static_cast<std::uint64_t>(order.order_id)};
      }
    }
  } catch (const NodeError& error) {
    kPlacementLog.info("chưa tra được lệnh trong chỉ mục", {{"error", error.display()}});
    co_return PlacementPending{};
  }
  co_return std::nullopt;
}

runtime::Task<PlacementStatus> OrderPlacement::taken_by_another(const repo::PendingUpload& row) {
  // A browser wallet lets its user send the same order again under that nonce (sped up) with a
  // hash the node never learns: an order of this wallet with this upload's manifest is that one.
  if (const auto placed = co_await placed_in_mirror(row)) co_return *placed;
  bool in_browser = false;
  try {
    in_browser = co_await chain_->confirms_in_browser();
  } catch (const NodeError&) {
    in_browser = true;
  }
  if (!in_browser) co_return PlacementReverted{};
  // Only once the mirror has read every block up to the one that showed the nonce taken is the
  // absence of such an order proof that nothing was paid.
  if (!co_await mirror_at_head()) co_return PlacementPending{};
  co_return PlacementReverted{};
}

runtime::Task<bool> OrderPlacement::wallet_sent_since(const repo::PendingUpload& row) {
  if (!row.wallet_nonce) co_return false;
  try {
    const std::string account = co_await request_account(row);
    const auto next = co_await chain_->next_nonce(account);
    co_return next && *next > static_cast<std::uint64_t>(*row.wallet_nonce);
  } catch (const NodeError& error) {
    // Unread, the wallet is taken to have sent something that may be this order.
    kPlacementLog.info("chưa đọc được nonce kế tiếp của ví", {{"error", error.display()}});
  }
  co_return true;
}

runtime::Task<bool> OrderPlacement::mirror_at_head() {
  std::optional<std::uint64_t> head;
  try {
    head = co_await chain_->head_block();
  } catch (const NodeError& error) {
    kPlacementLog.info("chưa đọc được khối mới nhất", {{"error", error.display()}});
  }
  const auto cursor = co_await db::kv_get(pool_, std::string(chain_sync::kCursorKey));
  const auto mirrored = cursor ? units::parse_u128(*cursor) : std::nullopt;
  co_return head && mirrored && *mirrored >= *head;
}

runtime::Task<PlacementStatus> OrderPlacement::wallet_request_status(const repo::PendingUpload& row) {
  if (!row.wallet_nonce || *row.wallet_nonce < 0) co_return PlacementReverted{};
  if (const auto placed = co_await placed_in_mirror(row)) co_return *placed;
  bool used = false;
  try {
    const std::string account = co_await request_account(row);
    used = co_await chain_->nonce_used(account, static_cast<std::uint64_t>(*row.wallet_nonce));
  } catch (const NodeError& error) {
    kPlacementLog.info("chưa đọc được nonce của ví", {{"error", error.display()}});
  }
  // The wallet gives a confirmed request the next nonce free: until that nonce is used, the
  // request may still be confirmed there. Once it is, the order would be in a block the mirror
  // reads before it is at the head, so it is looked for once more after that.
  if (!used || !co_await mirror_at_head()) co_return PlacementPending{};
  if (const auto placed = co_await placed_in_mirror(row)) co_return *placed;
  co_return PlacementReverted{};
}

std::string OrderPlacement::kept_for_wallet(const repo::PendingUpload& row, std::string base) {
  if (row.tx_hash || !row.wallet_nonce) return base;
  if (!base.empty() && base.back() != ' ') base += ' ';
  return base + std::string(kWalletMaySendText);
}

runtime::Task<bool> OrderPlacement::placement_unknown(const repo::PendingUpload& row) {
  try {
    for (const auto& hash : placement_hashes(row)) {
      if (co_await chain_->transaction_nonce(hash)) co_return false;
    }
  } catch (const NodeError& error) {
    kPlacementLog.info("chưa tra được giao dịch đặt lệnh", {{"error", error.display()}});
    co_return false;
  }
  co_return true;
}

runtime::Task<bool> OrderPlacement::placement_lost(const repo::PendingUpload& row) {
  if (!row.tx_nonce || *row.tx_nonce < 0) co_return false;
  try {
    if (co_await chain_->confirms_in_browser()) co_return false;
  } catch (const NodeError&) {
    co_return false;
  }
  co_return co_await placement_unknown(row);
}

runtime::Task<void> OrderPlacement::set_status_and_emit(std::int64_t upload_id, std::string status,
                                                        std::uint8_t percent) {
  co_await repo::set_upload_status(pool_, upload_id, status, std::nullopt, service_.now());
  service_.emit_upload_progress(upload_id, std::move(status), percent, std::nullopt, std::nullopt);
}

runtime::Task<PlacementStatus> OrderPlacement::read_order_receipt(std::string tx_hash, runtime::CancelToken cancel,
                                                                  std::uint32_t attempts) {
  const std::uint32_t total = attempts == 0 ? 1 : attempts;
  for (std::uint32_t attempt = 1; attempt <= total; ++attempt) {
    try {
      const PlacementStatus status = co_await chain_->placement_status(tx_hash);
      if (!std::holds_alternative<PlacementPending>(status)) co_return status;
    } catch (const NodeError& error) {
      kPlacementLog.info("chưa đọc được biên nhận đặt lệnh", {{"error", error.display()}});
    }
    if (attempt == total) break;
    if (co_await runtime::sleep_or_cancelled(*clock_, cancel, kReceiptPause) == runtime::SleepOutcome::Cancelled) {
      throw upload::service::cancelled_error();
    }
  }
  co_return PlacementPending{};
}

runtime::Task<void> OrderPlacement::record_placed_order(const PreparedUpload& prepared,
                                                        const repo::PendingUpload& pending, std::uint64_t order_id) {
  const u128 price = units::parse_u128(pending.price).value_or(0);
  const std::uint64_t duration = pending.duration < 0 ? 0 : static_cast<std::uint64_t>(pending.duration);
  chain_sync::PlacedOrder order;
  order.order_id = order_id;
  order.price = placement_amount(price);
  order.duration = duration;
  order.step = 1;
  order.checks = duration;
  try {
    const CheckSchedule schedule = co_await service_.check_schedule(price, prepared.layout.shard_bytes, duration);
    order.step = schedule.step;
    order.checks = schedule.checks;
    order.per_check = placement_amount(schedule.per_check);
  } catch (const NodeError&) {
    // Without a schedule the order is written with one check per period and no price per check;
    // the chain follower brings the contract's own values.
  }
  try {
    order.owner = co_await chain_->owner_address();
  } catch (const NodeError&) {
    // No wallet: the owner is left empty until the follower mirrors the order.
  }
  order.shard_bytes = prepared.layout.shard_bytes;
  order.k = prepared.layout.k;
  order.manifest = prepared.manifest;
  order.roots = prepared.roots;
  order.leaf_counts = prepared.leaf_counts;
  try {
    co_await chain_sync_->index_placed_order(std::move(order));
  } catch (const NodeError& error) {
    kPlacementLog.warn("không ghi được lệnh vừa đặt vào chỉ mục",
                       {{"order_id", order_id}, {"error", error.display()}});
  }
  co_await repo::insert_local_file(pool_, stored_u64(order_id), prepared.name, stored_u64(prepared.plaintext_len),
                                   text::to_valid_utf8(prepared.staging_dir.string()), service_.now());
}

runtime::Task<void> OrderPlacement::finish_placed_order(const PreparedUpload& prepared,
                                                        const repo::PendingUpload& pending, std::uint64_t order_id) {
  co_await record_placed_order(prepared, pending, order_id);
  co_await repo::delete_pending_upload(pool_, pending.id);
}

runtime::Task<PreparedUpload> OrderPlacement::prepare(const repo::PendingUpload& row, const UploadJob& job,
                                                      const runtime::CancelToken& stop) {
  co_await set_status_and_emit(row.id, "preparing", 0);
  const auto folder = service_.staging_dir(row.id);
  co_await service_.remove_staging(folder);
  co_await repo::reset_prepared(pool_, row.id, service_.now());
  // One copy of the key, shared by the job and wiped when the last holder lets it go.
  SecretBytes files_key = co_await keys_->require_backup_confirmed();
  auto key = std::make_shared<const SecretBytes>(std::move(files_key));
  if (key->size() != 32) throw NodeError::storage("The files key has the wrong length.");
  const upload::PrepareJob prepare_job{job.cancel, job.progress};
  const std::filesystem::path source = row.path;
  const std::uint64_t created_at = clock_->now();
  const auto k = static_cast<std::uint32_t>(row.k);
  const auto started = std::chrono::steady_clock::now();
  auto work = [source, folder, prepare_job, key = std::move(key), created_at, k] {
    return upload::service::prepare_file(source, folder, prepare_job, std::span<const std::uint8_t, 32>(key->data(), 32),
                                         created_at, k);
  };
  // The preparation reports its end through a watch and leaves its result in a shared cell: a
  // race lost by a wait that took the result itself would drop it.
  auto outcome = std::make_shared<PreparationOutcome>();
  auto finished = outcome->done.subscribe();
  auto handle = runtime::spawn_job(co_await boost::asio::this_coro::executor, run_preparation(outcome, std::move(work)));
  auto progress = job.progress->subscribe();
  bool watching_progress = true;
  bool watching_tokens = true;
  // Tokens that never fire stand in for those no longer watched.
  const runtime::CancelToken never_first;
  const runtime::CancelToken never_second;
  const runtime::CancelToken never_progress;
  while (!outcome->done.borrow()) {
    const runtime::CancelToken& first = watching_tokens ? job.token : never_first;
    const runtime::CancelToken& second = watching_tokens ? stop : never_second;
    auto progress_wait = watching_progress ? progress.changed() : wait_never(never_progress);
    auto woken = co_await runtime::race(finished.changed(), std::move(progress_wait), first.cancelled(),
                                        second.cancelled());
    if (outcome->done.borrow()) break;
    if (woken.index() >= 2) {
      job.cancel->store(true);
      watching_tokens = false;
      continue;
    }
    if (woken.index() != 1) continue;
    if (!std::get<1>(woken)) {
      watching_progress = false;
      continue;
    }
    const std::uint8_t percent = progress.borrow_and_update();
    if (percent > 99) continue;
    try {
      co_await repo::set_percent(pool_, row.id, percent, service_.now());
    } catch (...) {
      // The preparation keeps running on the pool; it must not go on writing into a folder that a
      // later run of this upload removes and rebuilds.
      job.cancel->store(true);
      throw;
    }
    service_.emit_upload_progress(row.id, "preparing", percent, std::nullopt, std::nullopt);
  }
  if (outcome->error) {
    try {
      std::rethrow_exception(outcome->error);
    } catch (const NodeError&) {
      throw;
    } catch (const std::exception& error) {
      throw NodeError::storage(sentence::fill(sentence::kPreparationStoppedWith, {error.what()}));
    }
  }
  const auto& file = outcome->file;
  PreparedUpload prepared = prepared_of(*file);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  kPlacementLog.info("đã chuẩn bị file", {{"upload", row.id},
                                          {"bytes", prepared.plaintext_len},
                                          {"n", prepared.layout.n},
                                          {"ms", static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed)}});
  co_await repo::set_prepared(pool_, row.id, stored_u64(prepared.plaintext_len), roots_json(prepared.roots),
                              leaf_counts_json(prepared.leaf_counts), prepared.manifest, service_.now());
  co_return prepared;
}

runtime::Task<bool> OrderPlacement::in_pool_or_mined(const std::string& tx_hash) const {
  try {
    co_return (co_await chain_->transaction_nonce(tx_hash)).has_value();
  } catch (const NodeError& error) {
    kPlacementLog.info("chưa tra được giao dịch đặt lệnh", {{"error", error.display()}});
    co_return false;
  }
}

runtime::Task<PlacementOutcome> OrderPlacement::await_placement(const PreparedUpload& prepared,
                                                                const repo::PendingUpload& row, std::string tx_hash,
                                                                const runtime::CancelToken& stop) {
  PlacementStatus status = PlacementPending{};
  for (std::uint32_t read = 1; read <= kPipelineReceiptAttempts; ++read) {
    status = co_await read_order_receipt(tx_hash, stop, 1);
    if (!std::holds_alternative<PlacementPending>(status)) break;
    // Not mined at the first look: the row says so while the endpoint holds it (a busy chain),
    // rather than leaving 'placing' with no word for as long as blocks wait.
    if (read == 1 && co_await in_pool_or_mined(tx_hash)) {
      const std::string waits(sentence::kOrderInPool);
      co_await repo::set_upload_status(pool_, row.id, "placing", waits, service_.now());
      service_.emit_upload_progress(row.id, "placing", 100, std::nullopt, waits);
    }
    // An endpoint that lost the transaction (a chain restarted, a pool that dropped it) answers
    // "pending" for as long as it is asked: the receipts waited out would leave the row placing,
    // with no word, for two minutes. The row is read again for the nonce its send noted.
    if (read % kLostLookEvery == 0) {
      const auto sent = co_await repo::get_pending_upload(pool_, row.id);
      if (sent && sent->tx_hash == tx_hash && co_await placement_lost(*sent)) {
        throw NodeError::chain(std::string(kLostByEndpointText));
      }
    }
    if (read == kPipelineReceiptAttempts) break;
    if (co_await runtime::sleep_or_cancelled(*clock_, stop, kReceiptPause) == runtime::SleepOutcome::Cancelled) {
      throw upload::service::cancelled_error();
    }
  }
  if (std::holds_alternative<PlacementPending>(status)) throw not_confirmed_error();
  if (std::holds_alternative<PlacementReverted>(status)) throw reverted_error(tx_hash);
  const std::uint64_t order_id = std::get<PlacementPlaced>(status).order_id;
  kPlacementLog.info("đã đặt lệnh thuê",
                     {{"upload", row.id}, {"order_id", order_id}, {"n", prepared.layout.n}, {"k", prepared.layout.k}});
  co_await finish_placed_order(prepared, row, order_id);
  co_return PlacementOutcome{order_id, std::move(tx_hash)};
}

runtime::Task<PlacementOutcome> OrderPlacement::run_upload(repo::PendingUpload row, UploadJob job,
                                                           runtime::CancelToken stop) {
  const auto price = units::parse_u128(row.price);
  if (!price) throw NodeError::invalid_input(std::string(sentence::kInvalidPrice));
  if (row.duration < 0) throw NodeError::invalid_input(std::string(sentence::kInvalidDuration));
  if (row.k < 0 || row.k > std::numeric_limits<std::uint32_t>::max()) {
    throw NodeError::invalid_input(std::string(sentence::kInvalidK));
  }
  const auto duration = static_cast<std::uint64_t>(row.duration);

  // Set when the endpoint lost the transaction sent before: the new one reuses its nonce.
  std::optional<std::uint64_t> replacing;
  if (row.tx_hash) {
    // A transaction already sent is settled before anything else. Only a reverted one may be
    // followed by a new placement: a pending or unreadable one could still be mined, and a second
    // placement would pay for the same file twice.
    const PlacementStatus status = co_await settled_status(row);
    if (std::holds_alternative<PlacementReverted>(status)) {
      co_await repo::set_tx_hash(pool_, row.id, std::nullopt, service_.now());
      row.tx_hash.reset();
      row.tx_nonce.reset();
      row.earlier_tx.reset();
    } else {
      const auto prepared = co_await service_.restore_prepared(row);
      if (!prepared) throw placed_without_shards_error();
      if (const auto* placed = std::get_if<PlacementPlaced>(&status)) {
        co_await finish_placed_order(*prepared, row, placed->order_id);
        co_return PlacementOutcome{placed->order_id, *row.tx_hash};
      }
      if (!co_await placement_lost(row)) co_return co_await await_placement(*prepared, row, *row.tx_hash, stop);
      // Known to no one, its nonce still free: sent again under that nonce, the lost one still
      // looked for beside the new one.
      replacing = static_cast<std::uint64_t>(*row.tx_nonce);
      std::string earlier = *row.tx_hash;
      if (row.earlier_tx) earlier = *row.earlier_tx + " " + earlier;
      co_await repo::set_earlier_tx(pool_, row.id, earlier, service_.now());
      row.earlier_tx = std::move(earlier);
      kPlacementLog.info("giao dịch đặt lệnh bị mất, gửi lại cùng nonce",
                         {{"upload", row.id}, {"nonce", *replacing}});
    }
  }

  std::optional<PreparedUpload> prepared = co_await service_.restore_prepared(row);
  if (prepared && !replacing) {
    // A browser wallet may have sent this order after its request had ended (a confirmation
    // given late in MetaMask): once the mirror holds it, it is recorded, never placed again.
    const auto found = co_await placed_in_mirror(row);
    if (const auto* placed = found ? std::get_if<PlacementPlaced>(&*found) : nullptr) {
      kPlacementLog.info("lệnh của file đã có trên chuỗi, không đặt lại",
                         {{"upload", row.id}, {"order_id", placed->order_id}});
      co_await finish_placed_order(*prepared, row, placed->order_id);
      co_return PlacementOutcome{placed->order_id, std::string()};
    }
  }
  if (prepared && !replacing && !row.tx_hash && row.wallet_nonce && co_await wallet_sent_since(row)) {
    // Asked of the wallet before, which has sent something since: until that is on record it may
    // be this order, so the wallet is not asked for it a second time.
    const PlacementStatus earlier = co_await wallet_request_status(row);
    if (const auto* placed = std::get_if<PlacementPlaced>(&earlier)) {
      co_await finish_placed_order(*prepared, row, placed->order_id);
      co_return PlacementOutcome{placed->order_id, std::string()};
    }
    if (std::holds_alternative<PlacementPending>(earlier)) throw NodeError::chain(std::string(kWalletSentSinceText));
  }
  if (prepared && !replacing && !row.tx_hash && row.wallet_nonce && row.wallet_account) {
    // Asked before from an account that MetaMask has left since: that account may still send the
    // order. A request from this one would take the earlier one's place in the row, and its
    // watch with it, so the wallet is not asked until it is back on the account asked.
    const std::string account = co_await chain_->owner_address();
    bool moved = text::to_lower(account) != text::to_lower(*row.wallet_account);
    if (moved) moved = co_await chain_->confirms_in_browser();
    if (moved) {
      const PlacementStatus earlier = co_await wallet_request_status(row);
      if (const auto* placed = std::get_if<PlacementPlaced>(&earlier)) {
        co_await finish_placed_order(*prepared, row, placed->order_id);
        co_return PlacementOutcome{placed->order_id, std::string()};
      }
      if (std::holds_alternative<PlacementPending>(earlier)) throw NodeError::chain(account_left_text(*row.wallet_account));
    }
  }
  if (!prepared) prepared = co_await prepare(row, job, stop);

  const OrderQuote quote = co_await service_.quote(pricing::Manual{*price}, prepared->layout.shard_bytes, duration,
                                                prepared->layout.k);
  const u128 total_cost = units::parse_u128(quote.total_cost).value_or(std::numeric_limits<u128>::max());
  const bool in_browser = co_await chain_->confirms_in_browser();
  const std::string placing_status = in_browser ? "confirm_metamask" : "placing";
  if (in_browser && row.wallet_nonce) {
    // Asked before, with nothing sent since: its prompt may still be open in the wallet, which
    // cannot be told to drop it, and each request confirmed there would place and pay an order.
    // The row says so while this one is out.
    const std::string warning(kRejectEarlierText);
    co_await repo::set_upload_status(pool_, row.id, placing_status, warning, service_.now());
    service_.emit_upload_progress(row.id, placing_status, 100, std::nullopt, warning);
  } else {
    co_await set_status_and_emit(row.id, placing_status, 100);
  }
  co_await placement_step(chain_->ensure_allowance(placement_amount(total_cost)), job, stop, in_browser);
  const PlaceOrderParams params = params_of(*prepared, *price, duration);
  // The hash is in the row before the transaction leaves: a node that dies, or an endpoint that
  // takes the transaction and answers too late, must not leave a paid order unknown.
  OrdersChain::NoteSent note = [pool = pool_, upload_id = row.id, clock = clock_](
                                   std::string hash, std::optional<std::uint64_t> nonce) {
    return note_sent(pool, upload_id, std::move(hash), nonce, clock);
  };
  PlacementSend how;
  how.nonce = replacing;
  std::string tx_hash;
  if (in_browser) {
    // The wallet may send the order after its request has ended without handing the hash back (a
    // confirmation given late, or while the node was down): the nonce it would take is in the row
    // before the request goes out, and the row with its shards stays while that nonce is free.
    // Counted in the account asked: the wallet may switch to another before the request settles.
    const std::string account = co_await chain_->owner_address();
    if (const auto next = co_await chain_->next_nonce(account)) {
      row.wallet_nonce = stored_u64(*next);
      row.wallet_account = account;
      co_await repo::set_wallet_nonce(pool_, row.id, row.wallet_nonce, row.wallet_account, service_.now());
    }
    // A cancel from here on takes the request away from the wallet, but a confirmation the user
    // already gave there is still noted: that order may be mined.
    how.withdraw = job.token;
    job.in_wallet->store(true);
    struct Back {
      const UploadJob& job;
      ~Back() { job.in_wallet->store(false); }
    } back{job};
    std::optional<NodeError> rejected;
    try {
      tx_hash =
          co_await wallet_step(chain_->send_place_order_planned(params, std::move(note), std::move(how)), job, stop);
    } catch (const NodeError& error) {
      if (error.kind() != NodeError::Kind::Coded || error.code() != ErrorCode::Unauthorized) throw;
      rejected = error;
    }
    if (rejected) {
      // Turned down in the wallet, which shows the user every request it still holds: none of
      // this upload's is left to be sent.
      if (row.wallet_nonce) co_await repo::set_wallet_nonce(pool_, row.id, std::nullopt, std::nullopt, service_.now());
      throw *rejected;
    }
    // Cancelled while the wallet still had it: the hash is noted, and the row is kept for it.
    if (job.is_cancelled()) throw upload::service::cancelled_error();
  } else {
    std::optional<NodeError> unanswered;
    try {
      tx_hash = co_await placement_step(chain_->send_place_order_planned(params, std::move(note), std::move(how)),
                                        job, stop, in_browser);
    } catch (const NodeError& error) {
      const ChainFailure* failure = error.chain_failure();
      if (failure == nullptr || !failure->unanswered()) throw;
      unanswered = error;
    }
    // An endpoint that took the transaction may answer too late: the hash noted before it left
    // says whether it did. Only when the endpoint cannot tell does the send count as failed.
    if (unanswered) {
      const auto sent = co_await repo::get_pending_upload(pool_, row.id);
      if (!sent || !sent->tx_hash || !co_await in_pool_or_mined(*sent->tx_hash)) throw *unanswered;
      kPlacementLog.info("điểm cuối nhận giao dịch đặt lệnh nhưng trả lời muộn", {{"upload", row.id}});
      tx_hash = *sent->tx_hash;
      row.tx_nonce = sent->tx_nonce;
    }
  }
  row.tx_hash = tx_hash;
  // The wallet chose the nonce: read it while the endpoint knows the transaction, so that it can
  // be told dead later if another transaction takes that nonce.
  if (in_browser) row.tx_nonce = co_await learn_nonce(row);
  if (in_browser) co_await set_status_and_emit(row.id, "placing", 100);
  co_return co_await await_placement(*prepared, row, std::move(tx_hash), stop);
}

}  // namespace vortan::features::orders
