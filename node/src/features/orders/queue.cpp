// The upload queue's operations on the order service (start, cancel, retry, remove, a direct
// placement), the upload list entry, the amount formats of the balance messages, and the
// cancellation of a placed order's unmatched part.
#include "features/orders/queue.hpp"

#include <charconv>
#include <chrono>
#include <limits>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/sentences.hpp"
#include "base/text.hpp"
#include "base/units.hpp"
#include "features/keys/service.hpp"
#include "features/orders/service.hpp"
#include "features/upload/service.hpp"

namespace vortan::features::orders {
namespace {

constexpr logging::Logger kQueueLog("vortan_node::features::orders::service");
constexpr std::uint32_t kMaxK = 64;
constexpr std::uint64_t kMaxDuration = 115'200;
constexpr int kCancelReads = 300;
constexpr auto kCancelPause = std::chrono::milliseconds(100);
constexpr auto kMaxRowValue = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::int64_t row_value(std::uint64_t value) { return static_cast<std::int64_t>(std::min(value, kMaxRowValue)); }

// Whole units with their digits grouped by thousands, as the window writes every amount (a total
// of fifteen digits is read at a glance), and the first `decimals` of the fraction, truncated.
std::string format_amount(u128 value, unsigned scale_digits, unsigned decimals, std::string_view unit) {
  u128 scale = 1;
  for (unsigned i = 0; i < scale_digits; ++i) scale *= 10;
  std::string whole = units::u128_text(value / scale);
  for (auto at = whole.size(); at > 3; at -= 3) whole.insert(at - 3, ",");
  std::string fraction = units::u128_text(value % scale);
  fraction.insert(0, scale_digits - fraction.size(), '0');
  return whole + "." + fraction.substr(0, decimals) + " " + std::string(unit);
}

void check_k(std::uint32_t k) {
  if (k < 1 || k > kMaxK) throw NodeError::invalid_input(std::string(sentence::kShardCountRange));
}

void check_duration(std::uint64_t duration) {
  if (duration < 1 || duration > kMaxDuration) {
    throw NodeError::invalid_input(sentence::fill(sentence::kDurationRange, {std::to_string(kMaxDuration)}));
  }
}

u128 checked_price(std::string_view text) {
  const auto price = units::parse_u128(text::trim(text));
  if (!price) throw NodeError::invalid_input(std::string(sentence::kInvalidPrice));
  if (*price == 0) throw NodeError::invalid_input(std::string(sentence::kPriceAboveZero));
  return *price;
}

NodeError conflict(std::string text) { return NodeError::coded(std::move(text), ErrorCode::Conflict); }

}  // namespace

NodeError err_upload_gone() { return NodeError::not_found(std::string(sentence::kUploadGone)); }

std::string format_eth(u128 wei) { return format_amount(wei, 18, 6, "ETH"); }
std::string format_usdg(u128 base_units) {
  std::string text = format_amount(base_units, 6, 6, "");
  text.pop_back();  // the space before the empty unit
  while (text.back() == '0' && text.size() - text.find('.') > 3) text.pop_back();
  return text + " USDG";
}

std::int64_t parse_upload_id(std::string_view text) {
  std::string_view digits = text::trim(text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), id);
  if (!all_digits || error != std::errc() || end != signed_text.data() + signed_text.size()) {
    throw NodeError::invalid_input(std::string(sentence::kInvalidUploadId));
  }
  return id;
}

UploadQueue::UploadQueue(OrderService& service, OrderPlacement& placement, const OrderServicePorts& ports)
    : service_(service),
      placement_(placement),
      pool_(ports.pool),
      chain_sync_(ports.chain_sync),
      keys_(ports.keys),
      chain_(ports.chain),
      clock_(ports.clock),
      jobs_(service.jobs()) {}

UploadView UploadQueue::upload_view(const repo::PendingUpload& row) const {
  UploadView view;
  view.upload_id = std::to_string(row.id);
  view.name = row.name;
  view.kind = row.folder != 0 ? "folder" : "file";
  view.size_bytes = row.size < 0 ? 0 : static_cast<std::uint64_t>(row.size);
  view.created_at = row.created_at;
  view.status = row.status;
  view.percent = static_cast<std::uint8_t>(std::clamp<std::int64_t>(row.percent, 0, 100));
  view.error = row.error;
  view.price = row.price;
  view.duration = row.duration;
  view.k = row.k;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  view.total_slots = row.k > max / 3 ? max : (row.k < 0 ? 0 : row.k * 3);
  return view;
}

runtime::Task<UploadView> UploadQueue::start_upload(StartUploadRequest request) {
  std::error_code error;
  const std::filesystem::path path = request.path;
  if (!std::filesystem::is_regular_file(path, error) && !std::filesystem::is_directory(path, error)) {
    throw NodeError::invalid_input(std::string(sentence::kNoFileOrFolder));
  }
  check_k(request.k);
  const u128 price = checked_price(request.price);
  check_duration(request.duration);
  co_await keys_->require_backup_confirmed();
  const UploadInspection inspection = co_await service_.inspect_upload(path, request.k);
  const OrderQuote quote = co_await service_.quote(pricing::Manual{price}, inspection.shard_bytes, request.duration,
                                                request.k);
  const u128 fee = units::parse_u128(co_await service_.estimate_order_fee(quote)).value_or(0);
  const u128 total_cost = units::parse_u128(quote.total_cost).value_or(std::numeric_limits<u128>::max());
  const WalletBalances balances = co_await chain_->wallet_balances();
  const auto usdg = static_cast<u128>(balances.usdg);
  const auto eth = static_cast<u128>(balances.eth);
  if (usdg < total_cost) {
    throw NodeError::coded(sentence::fill(sentence::kOrderCostsMore, {format_usdg(total_cost), format_usdg(usdg)}),
                           ErrorCode::InsufficientFunds);
  }
  if (eth < fee) {
    throw NodeError::coded(sentence::fill(sentence::kOrderEthFee, {format_eth(fee), format_eth(eth)}),
                           ErrorCode::InsufficientFunds);
  }
  const bool folder = inspection.kind == "folder";
  std::optional<repo::PendingUpload> row;
  {
    // Built before the await: GCC 12 mishandles temporaries of a conditional inside co_await.
    repo::NewPendingUpload upload;
    upload.path = inspection.path;
    upload.name = folder ? inspection.name + ".tar" : inspection.name;
    upload.folder = folder;
    upload.size = row_value(inspection.size_bytes);
    upload.k = request.k;
    upload.price = units::u128_text(price);
    upload.duration = row_value(request.duration);
    upload.status = "waiting";
    auto held = co_await jobs_.lock();
    const std::int64_t id = co_await repo::insert_pending_upload(pool_, std::move(upload), service_.now());
    row = co_await repo::get_pending_upload(pool_, id);
    if (!row) throw err_upload_gone();
  }
  service_.emit_upload_progress(row->id, "waiting", 0, std::nullopt, std::nullopt);
  service_.notify_upload_wake();
  kQueueLog.info("file vào hàng chờ chuẩn bị", {{"upload", row->id}, {"name", row->name}});
  co_return upload_view(*row);
}

runtime::Task<std::optional<UploadView>> UploadQueue::cancel_upload(std::int64_t upload_id) {
  std::optional<UploadJob> running;
  {
    auto jobs = co_await jobs_.lock();
    const auto row = co_await repo::get_pending_upload(pool_, upload_id);
    if (!row) throw err_upload_gone();
    if (row->status == "placing") {
      throw conflict(std::string(sentence::kCancelWhilePlacing));
    }
    if (row->status != "waiting" && row->status != "preparing" && row->status != "confirm_metamask") {
      throw conflict(std::string(sentence::kCancelOnlyWaiting));
    }
    if (const auto found = jobs->find(upload_id); found != jobs->end()) {
      running = found->second;
      running->cancel_job();
    } else if (row->tx_hash || row->wallet_nonce) {
      // A retried upload waiting its turn, or one left by an ended run, whose order transaction is
      // out or may still be sent from the browser wallet: its order may be on the chain, so it
      // stays with its shards until the chain says.
      const std::string text = row->tx_hash ? std::string(kSentBeforeCancelText) : std::string(kWalletMaySendText);
      co_await service_.keep_failed(upload_id, text);
      throw conflict(text);
    } else {
      co_await service_.remove_staging(service_.staging_dir(upload_id));
      co_await repo::delete_pending_upload(pool_, upload_id);
    }
  }
  if (!running) {
    service_.emit_upload_progress(upload_id, std::nullopt, 0, std::nullopt, std::nullopt);
    kQueueLog.info("đã huỷ file chờ lượt", {{"upload", upload_id}});
    co_return std::nullopt;
  }
  for (int read = 1; read <= kCancelReads; ++read) {
    const auto row = co_await repo::get_pending_upload(pool_, upload_id);
    if (!row) co_return std::nullopt;
    if (row->status == "failed") throw conflict(row->error.value_or("The upload could not be cancelled."));
    if (running->in_wallet->load()) {
      // The order transaction waits in the browser wallet, whose prompt can still be confirmed: the
      // run ends once the wallet answers or can no longer hand back a hash, and until then the row
      // is still MetaMask's and says so. Answered with the kept row rather than as a cancel done:
      // the order may still be paid.
      std::optional<repo::PendingUpload> kept;
      {
        auto jobs = co_await jobs_.lock();
        const auto found = jobs->find(upload_id);
        if (found != jobs->end() && found->second.token == running->token) {
          co_await repo::set_upload_status(pool_, upload_id, "confirm_metamask", std::string(kCancelAskedInWalletText),
                                           service_.now());
          kept = co_await repo::get_pending_upload(pool_, upload_id);
        }
      }
      if (kept) {
        service_.emit_upload_progress(upload_id, "confirm_metamask", 100, std::nullopt,
                                      std::string(kCancelAskedInWalletText));
        kQueueLog.info("đã rút yêu cầu MetaMask của file bị huỷ", {{"upload", upload_id}});
        co_return upload_view(*kept);
      }
    }
    co_await clock_->sleep(kCancelPause);
  }
  throw conflict(std::string(sentence::kUploadDidNotStop));
}

runtime::Task<UploadView> UploadQueue::retry_upload(std::int64_t upload_id) {
  std::optional<repo::PendingUpload> row;
  {
    auto held = co_await jobs_.lock();
    row = co_await repo::get_pending_upload(pool_, upload_id);
    if (!row) throw err_upload_gone();
    if (row->status != "failed" && row->status != "interrupted") {
      throw conflict(std::string(sentence::kRetryOnlyFailed));
    }
    const std::int64_t at = service_.now();
    // A transaction out keeps the preparation whatever its state: the next run looks it up first.
    const auto prepared = co_await service_.restore_prepared(*row);
    if (!prepared && !row->tx_hash) co_await repo::reset_prepared(pool_, upload_id, at);
    co_await repo::set_upload_status(pool_, upload_id, "waiting", std::nullopt, at);
    row = co_await repo::get_pending_upload(pool_, upload_id);
    if (!row) throw err_upload_gone();
  }
  service_.emit_upload_progress(upload_id, "waiting", upload_view(*row).percent, std::nullopt, std::nullopt);
  service_.notify_upload_wake();
  co_return upload_view(*row);
}

runtime::Task<void> UploadQueue::remove_upload(std::int64_t upload_id) {
  const auto removable = [](const repo::PendingUpload& row) {
    if (row.status != "failed" && row.status != "interrupted") {
      throw conflict(std::string(sentence::kRemoveOnlyFailed));
    }
  };
  const auto still_pending = [](const repo::PendingUpload& row, bool lost) {
    if (!row.tx_hash) return conflict(std::string(kWalletMaySendText));
    if (lost) return conflict(std::string(kLostKeptText));
    return conflict(std::string(sentence::kOrderMayStillBeMined));
  };
  // The chain is read before the jobs lock is taken, as resume_placing does: a read can take long,
  // and every other queue command and the worker would wait behind it.
  const auto listed = co_await repo::get_pending_upload(pool_, upload_id);
  if (!listed) throw err_upload_gone();
  removable(*listed);
  std::optional<PlacementStatus> status;
  bool lost = false;
  if (listed->tx_hash) {
    status = co_await placement_.settled_status(*listed);
    // Unknown to this endpoint is not gone: the signed transaction may sit in other pools (or on
    // another backend of a balanced endpoint) and be mined until another transaction takes its
    // nonce. Taken as reverted, its removal would leave a paid order with no shards, so it stays
    // pending, as settled_status tells it, until that nonce is used.
    lost = std::holds_alternative<PlacementPending>(*status) && co_await placement_.placement_lost(*listed);
  } else if (listed->wallet_nonce) {
    // Asked of the browser wallet, which never handed a hash back: it may still send the order.
    status = co_await placement_.wallet_request_status(*listed);
  }
  std::optional<std::uint64_t> placed_order;
  {
    auto held = co_await jobs_.lock();
    const auto row = co_await repo::get_pending_upload(pool_, upload_id);
    if (!row) throw err_upload_gone();
    removable(*row);
    if (row->tx_hash || row->wallet_nonce) {
      // Its order may be on the chain: the shards stay until the chain says what became of it. A
      // transaction sent, or a request handed out, since the look-up is not known yet.
      if (!status || row->tx_hash != listed->tx_hash || row->wallet_nonce != listed->wallet_nonce ||
          std::holds_alternative<PlacementPending>(*status)) {
        throw still_pending(*row, lost);
      }
      if (const auto* placed = std::get_if<PlacementPlaced>(&*status)) {
        placed_order = placed->order_id;
        const auto prepared = co_await service_.restore_prepared(*row);
        if (!prepared) throw conflict(row->error.value_or("The order was placed."));
        co_await placement_.finish_placed_order(*prepared, *row, placed->order_id);
      }
    }
    if (!placed_order) {
      co_await service_.remove_staging(service_.staging_dir(upload_id));
      co_await repo::delete_pending_upload(pool_, upload_id);
    }
  }
  service_.emit_upload_progress(upload_id, std::nullopt, 0, placed_order, std::nullopt);
  if (placed_order) {
    // Mined after all: removing it means taking its payment back.
    kQueueLog.info("lệnh của file bị xoá đã lên chuỗi, huỷ lệnh", {{"upload", upload_id}, {"order_id", *placed_order}});
    co_await cancel_order(*placed_order);
  }
}

runtime::Task<PlacedOrder> UploadQueue::place_order_file(PlaceOrderRequest request) {
  std::error_code error;
  const std::filesystem::path path = request.path;
  if (!std::filesystem::is_regular_file(path, error)) throw NodeError::invalid_input(std::string(sentence::kNoFile));
  check_duration(request.duration);
  if (request.k) check_k(*request.k);
  const pricing::Pricing pricing = pricing::check_slippage(request.price);
  if (const auto* manual = std::get_if<pricing::Manual>(&pricing); manual && manual->price == 0) {
    throw NodeError::invalid_input(std::string(sentence::kPriceAboveZero));
  }
  co_await keys_->require_backup_confirmed();
  const std::uint32_t k = request.k ? *request.k : co_await service_.suggest_k();
  const UploadInspection inspection = co_await service_.inspect_upload(path, k);
  const OrderQuote quote = co_await service_.quote(pricing, inspection.shard_bytes, request.duration, k);

  UploadJob job;
  std::optional<repo::PendingUpload> row;
  {
    repo::NewPendingUpload upload;
    upload.path = inspection.path;
    upload.name = inspection.name;
    upload.size = row_value(inspection.size_bytes);
    upload.k = k;
    upload.price = quote.price;
    upload.duration = row_value(request.duration);
    upload.status = "preparing";
    auto jobs = co_await jobs_.lock();
    const std::int64_t id = co_await repo::insert_pending_upload(pool_, std::move(upload), service_.now());
    jobs->insert_or_assign(id, job);
    row = co_await repo::get_pending_upload(pool_, id);
    if (!row) {
      jobs->erase(id);
      throw err_upload_gone();
    }
  }
  // A stop of its own that nothing raises: only a cancel through the job ends this run early.
  const runtime::CancelToken stop;
  std::optional<PlacementOutcome> outcome;
  std::optional<NodeError> failure;
  try {
    outcome = co_await placement_.run_upload(*row, job, stop);
  } catch (const NodeError& pipeline_error) {
    failure = pipeline_error;
  } catch (const std::exception& abnormal) {
    failure = NodeError::storage(sentence::fill(sentence::kUploadStoppedWith, {abnormal.what()}));
  } catch (...) {
    failure = NodeError::storage(std::string(sentence::kUploadStoppedAbnormally));
  }
  std::optional<std::string> removal_error;
  bool kept = false;
  {
    auto jobs = co_await jobs_.lock();
    jobs->erase(row->id);
    std::optional<repo::PendingUpload> fresh;
    if (!outcome) fresh = co_await repo::get_pending_upload(pool_, row->id);
    if (fresh && (fresh->tx_hash || fresh->wallet_nonce)) {
      // The order transaction is out, or may still be sent from the browser wallet: the row and
      // its shards stay until the chain settles it.
      kept = true;
      co_await service_.keep_failed(row->id, placement_.kept_for_wallet(*fresh, service_.message_of(*failure)));
    } else if (!outcome) {
      try {
        co_await service_.remove_staging(service_.staging_dir(row->id));
      } catch (const NodeError& removal) {
        removal_error = service_.message_of(removal);
      }
      if (removal_error) {
        co_await repo::set_upload_status(pool_, row->id, "failed", removal_error, service_.now());
      } else {
        co_await repo::delete_pending_upload(pool_, row->id);
      }
    }
  }
  if (outcome) {
    service_.emit_upload_progress(row->id, std::nullopt, 100, outcome->order_id, std::nullopt);
    service_.notify_matching_wake();
    co_return PlacedOrder{outcome->order_id, outcome->tx_hash, quote};
  }
  // The upload has left the running ones either way; a row kept as failed says so and why.
  if (!kept) {
    if (removal_error) {
      service_.emit_upload_progress(row->id, "failed", 0, std::nullopt, removal_error);
    } else {
      service_.emit_upload_progress(row->id, std::nullopt, 0, std::nullopt, std::nullopt);
    }
  }
  throw *failure;
}

runtime::Task<std::string> UploadQueue::cancel_order(std::uint64_t order_id) {
  const std::string wallet = co_await chain_->owner_address();
  const auto order = co_await chain_sync_->get_order(order_id);
  if (!order) throw NodeError::not_found(std::string(sentence::kOrderNotFound));
  if (text::to_lower(wallet) != text::to_lower(order->owner)) {
    throw NodeError::coded(std::string(sentence::kOnlyOwnerCancels), ErrorCode::Unauthorized);
  }
  std::string tx_hash = co_await chain_->cancel_order_on_chain(order_id);
  try {
    co_await chain_sync_->mark_order_cancelled(order_id);
  } catch (const NodeError& error) {
    kQueueLog.warn("không ghi được việc huỷ vào chỉ mục", {{"order_id", order_id}, {"error", error.display()}});
  }
  const std::int64_t row_id = row_value(order_id);
  const auto file = co_await repo::get_local_file(pool_, row_id);
  if (file && file->staging_dir) {
    const std::filesystem::path folder = *file->staging_dir;
    try {
      auto removal = [folder] { return remove_folder(folder); };
      co_await runtime::run_blocking(std::move(removal));
    } catch (const boost::system::system_error& error) {
      if (error.code() == boost::asio::error::operation_aborted) throw;
    }
    co_await repo::clear_staging_dir(pool_, row_id);
  }
  co_return tx_hash;
}

}  // namespace vortan::features::orders
