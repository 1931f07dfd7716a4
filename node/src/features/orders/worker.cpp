// The upload worker's steps on the order service: marking the uploads a stopped node left mid-way,
// settling placements cut short by a restart, and taking the oldest waiting upload through the
// pipeline and settling its outcome.
#include "features/orders/worker.hpp"

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime/waits.hpp"
#include "base/sentences.hpp"
#include "features/orders/service.hpp"
#include "features/upload/service.hpp"

namespace vortan::features::orders {
namespace {

constexpr logging::Logger kWorkerLog("vortan_node::features::orders::service");

// A row with a transaction out is never interrupted: the chain settles it (resume_placing).
bool left_mid_way(const repo::PendingUpload& row) {
  if (row.tx_hash) return false;
  if (row.status == "waiting" || row.status == "preparing" || row.status == "confirm_metamask") return true;
  return row.status == "placing" && !row.tx_hash;
}

bool is_cancellation(const NodeError& error) {
  return error.kind() == NodeError::Kind::Coded && error.code() == ErrorCode::Cancelled;
}

// The chain endpoint could not be reached, or did not answer in time.
bool chain_unreachable(const NodeError& error) {
  const ChainFailure* failure = error.chain_failure();
  return failure != nullptr && failure->unanswered();
}

constexpr std::string_view kNotConfirmedYet = sentence::kOrderNotConfirmedYet;
constexpr std::string_view kUnknownToNetwork = sentence::kOrderUnknownToNetwork;
constexpr std::string_view kNeverMined = sentence::kOrderNeverMined;
constexpr std::string_view kStoppedInWallet = sentence::kStoppedInWallet;

}  // namespace

UploadWorker::UploadWorker(OrderService& service, OrderPlacement& placement, UploadQueue& queue,
                           const OrderServicePorts& ports)
    : service_(service),
      placement_(placement),
      queue_(queue),
      pool_(ports.pool),
      chain_(ports.chain),
      jobs_(service.jobs()) {}

runtime::Task<void> UploadWorker::mark_interrupted(const repo::PendingUpload& row) {
  const std::int64_t at = service_.now();
  std::optional<std::string> error_text;
  try {
    co_await service_.remove_staging(service_.staging_dir(row.id));
  } catch (const NodeError& error) {
    error_text = service_.message_of(error);
  }
  co_await repo::reset_prepared(pool_, row.id, at);
  co_await repo::set_upload_status(pool_, row.id, "interrupted", error_text, at);
  service_.emit_upload_progress(row.id, "interrupted", 0, std::nullopt, error_text);
  kWorkerLog.info("file chưa đặt lệnh xong bị gián đoạn", {{"upload", row.id}, {"name", row.name}});
}

runtime::Task<void> UploadWorker::interrupt_unfinished() {
  auto held = co_await jobs_.lock();
  for (const auto& row : co_await repo::list_pending_uploads(pool_)) {
    if (!left_mid_way(row)) continue;
    if (!row.wallet_nonce) {
      co_await mark_interrupted(row);
      continue;
    }
    // MetaMask was asked for its order and may send it while the node is down or after: the
    // preparation stays, so that the order is recorded when it comes, never placed a second time.
    const std::string message =
        OrderPlacement::kept_for_wallet(row, row.status == "confirm_metamask" ? std::string(kStoppedInWallet)
                                                                              : std::string());
    const bool prepared = (co_await service_.restore_prepared(row)).has_value();
    co_await repo::set_upload_status(pool_, row.id, "interrupted", message, service_.now());
    service_.emit_upload_progress(row.id, "interrupted", static_cast<std::uint8_t>(prepared ? 100 : 0), std::nullopt,
                                  message);
    kWorkerLog.info("file chờ MetaMask bị gián đoạn, giữ lại", {{"upload", row.id}, {"name", row.name}});
  }
}

// A placement whose transaction is out but not known to be mined or reverted keeps its hash and
// its preparation: the order may still be placed, and a retry looks it up again.
runtime::Task<void> UploadWorker::record_or_keep(const repo::PendingUpload& row, std::optional<std::uint64_t> order_id,
                                                 std::optional<std::string> pending_message) {
  const auto prepared = co_await service_.restore_prepared(row);
  if (order_id && prepared) {
    co_await placement_.record_placed_order(*prepared, row, *order_id);
    co_await repo::delete_pending_upload(pool_, row.id);
    service_.emit_upload_progress(row.id, std::nullopt, 100, *order_id, std::nullopt);
    service_.notify_matching_wake();
    kWorkerLog.info("lệnh đặt trước khi tắt app đã lên chuỗi", {{"upload", row.id}, {"order_id", *order_id}});
    co_return;
  }
  const std::string message = order_id ? "The order was placed, but its prepared shards are missing. Cancel the "
                                         "order to take back its payment."
                                       : pending_message.value_or(std::string(kNotConfirmedYet));
  const std::string status = row.status == "failed" ? "failed" : "interrupted";
  if (row.status == status && row.error == message) co_return;
  if (status == "failed" && !order_id && !pending_message) co_return;
  co_await repo::set_upload_status(pool_, row.id, status, message, service_.now());
  service_.emit_upload_progress(row.id, status, static_cast<std::uint8_t>(prepared ? 100 : 0), std::nullopt, message);
}

runtime::Task<void> UploadWorker::retry_failed_offline() {
  const auto failed = co_await repo::list_failed_offline(pool_);
  if (failed.empty()) co_return;
  try {
    co_await chain_->head_block();
  } catch (const NodeError&) {
    co_return;  // still out of reach
  }
  for (const std::int64_t id : failed) {
    co_await repo::forget_failed_offline(pool_, id);
    const auto row = co_await repo::get_pending_upload(pool_, id);
    // Retried, removed or sent meanwhile: nothing to take up.
    if (!row || row->status != "failed" || row->tx_hash || row->wallet_nonce) continue;
    try {
      co_await queue_.retry_upload(id);
      kWorkerLog.info("chuỗi đã trả lời lại, thử lại file", {{"upload", id}});
    } catch (const NodeError& error) {
      kWorkerLog.info("chưa thử lại được file", {{"upload", id}, {"error", error.display()}});
    }
  }
}

runtime::Task<void> UploadWorker::resume_placing(runtime::CancelToken token, std::uint32_t attempts) {
  co_await retry_failed_offline();
  for (const auto& listed : co_await repo::list_pending_uploads(pool_)) {
    if (listed.status == "waiting") continue;
    if (!listed.tx_hash) {
      if (listed.wallet_nonce && !co_await service_.find_job(listed.id)) co_await settle_wallet_request(listed);
      if (token.is_cancelled()) co_return;
      continue;
    }
    if (co_await service_.find_job(listed.id)) continue;
    // A placement cut short by a stop is waited for a while; the others are looked at once a round.
    const std::uint32_t looks = listed.status == "placing" ? attempts : 1;
    PlacementStatus status = co_await placement_.read_order_receipt(*listed.tx_hash, token, looks);
    if (token.is_cancelled()) co_return;
    if (std::holds_alternative<PlacementPending>(status)) status = co_await placement_.settled_status(listed, status);
    // Why a pending one waits: lost by the endpoint (a retry replaces it under its nonce), or a
    // browser wallet's transaction that the network does not know.
    std::optional<std::string> waits;
    if (std::holds_alternative<PlacementPending>(status)) {
      if (co_await placement_.placement_lost(listed)) {
        waits = std::string(kLostByEndpointText);
      } else if (!listed.tx_nonce && co_await placement_.placement_unknown(listed)) {
        waits = std::string(kUnknownToNetwork);
      }
    }
    auto jobs = co_await jobs_.lock();
    // Settled against the row as it is now: a retry or a run may have taken it meanwhile.
    const auto row = co_await repo::get_pending_upload(pool_, listed.id);
    if (!row || row->tx_hash != listed.tx_hash || row->status == "waiting" || jobs->contains(row->id)) continue;
    if (std::holds_alternative<PlacementReverted>(status)) {
      co_await mark_never_placed(*row, std::get<PlacementReverted>(status).mined);
      kWorkerLog.info("giao dịch đặt lệnh không được khai thác", {{"upload", row->id}});
    } else if (const auto* placed = std::get_if<PlacementPlaced>(&status)) {
      co_await record_or_keep(*row, placed->order_id);
    } else {
      co_await record_or_keep(*row, std::nullopt, waits);
    }
  }
}

runtime::Task<void> UploadWorker::settle_wallet_request(const repo::PendingUpload& listed) {
  const PlacementStatus status = co_await placement_.wallet_request_status(listed);
  if (std::holds_alternative<PlacementPending>(status)) co_return;
  auto jobs = co_await jobs_.lock();
  const auto row = co_await repo::get_pending_upload(pool_, listed.id);
  if (!row || row->tx_hash || row->wallet_nonce != listed.wallet_nonce || row->status == "waiting" ||
      jobs->contains(row->id)) {
    co_return;
  }
  if (const auto* placed = std::get_if<PlacementPlaced>(&status)) {
    kWorkerLog.info("lệnh MetaMask gửi muộn đã lên chuỗi", {{"upload", row->id}, {"order_id", placed->order_id}});
    co_await record_or_keep(*row, placed->order_id);
    co_return;
  }
  // The wallet has used the nonce the order would have taken: nothing of the request is left.
  co_await mark_never_placed(*row);
  kWorkerLog.info("yêu cầu MetaMask không còn được gửi", {{"upload", row->id}});
}

runtime::Task<void> UploadWorker::mark_never_placed(const repo::PendingUpload& row, bool mined) {
  // No order was paid for, and the preparation stays for a retry.
  co_await repo::set_tx_hash(pool_, row.id, std::nullopt, service_.now());
  const std::string message(mined ? sentence::kOrderRevertedFeePaid : kNeverMined);
  co_await repo::set_upload_status(pool_, row.id, "failed", message, service_.now());
  const auto prepared = co_await service_.restore_prepared(row);
  service_.emit_upload_progress(row.id, "failed", static_cast<std::uint8_t>(prepared ? 100 : 0), std::nullopt, message);
}

// GCC 12 reports the coroutine frames' own allocation in the two functions below as mismatched
// (a false positive, depending on what else is compiled in the same unit).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<bool> UploadWorker::process_next_upload(runtime::CancelToken token) {
  std::optional<repo::PendingUpload> row;
  UploadJob job;
  {
    auto jobs = co_await jobs_.lock();
    row = co_await repo::next_waiting(pool_);
    if (!row) co_return false;
    jobs->insert_or_assign(row->id, job);
  }
  std::optional<PlacementOutcome> outcome;
  std::exception_ptr failure;
  try {
    // Raced against the token: the upload's reads of the chain endpoint would otherwise hold the
    // node's stop. What the stop cuts off here, the next start settles as left mid-way.
    auto finished = co_await runtime::pass_or_cancelled(token, placement_.run_upload(*row, job, token));
    if (finished) outcome = std::move(*finished);
  } catch (const NodeError&) {
    failure = std::current_exception();
  } catch (const boost::system::system_error& error) {
    if (error.code() != boost::asio::error::operation_aborted) {
      failure = std::make_exception_ptr(NodeError::storage(error.what()));
    } else {
      failure = std::current_exception();
    }
  } catch (const std::exception& error) {
    failure = std::make_exception_ptr(NodeError::storage(sentence::fill(sentence::kUploadStoppedWith, {error.what()})));
  } catch (...) {
    failure = std::make_exception_ptr(NodeError::storage(std::string(sentence::kUploadStoppedAbnormally)));
  }
  co_return co_await finish_upload(*row, job, std::move(outcome), failure, token);
}

runtime::Task<bool> UploadWorker::finish_upload(const repo::PendingUpload& row, const UploadJob& job,
                                                std::optional<PlacementOutcome> outcome, std::exception_ptr failure,
                                                const runtime::CancelToken& token) {
  auto jobs = co_await jobs_.lock();
  jobs->erase(row.id);
  const auto unlock = [&jobs] { [[maybe_unused]] const auto released = std::move(jobs); };
  if (outcome) {
    unlock();
    service_.emit_upload_progress(row.id, std::nullopt, 100, outcome->order_id, std::nullopt);
    service_.notify_matching_wake();
    co_return true;
  }
  if (token.is_cancelled()) co_return true;
  const NodeError error = [&] {
    try {
      std::rethrow_exception(failure);
    } catch (const NodeError& node_error) {
      return node_error;
    } catch (...) {
      return upload::service::cancelled_error();
    }
  }();
  const bool cancelled = job.is_cancelled() || is_cancellation(error);
  const auto sent = co_await repo::get_pending_upload(pool_, row.id);
  // Kept when its order may be on the chain, or may still be sent from the browser wallet.
  const bool may_be_placed = sent && (sent->tx_hash || sent->wallet_nonce);
  if (cancelled && !may_be_placed) {
    std::optional<std::string> removal_error;
    try {
      co_await service_.remove_staging(service_.staging_dir(row.id));
    } catch (const NodeError& removal) {
      removal_error = service_.message_of(removal);
    }
    if (!removal_error) {
      co_await repo::delete_pending_upload(pool_, row.id);
      unlock();
      service_.emit_upload_progress(row.id, std::nullopt, 0, std::nullopt, std::nullopt);
      kWorkerLog.info("đã huỷ file đang chuẩn bị", {{"upload", row.id}});
    } else {
      co_await repo::set_upload_status(pool_, row.id, "failed", removal_error, service_.now());
      unlock();
      service_.emit_upload_progress(row.id, "failed", 0, std::nullopt, removal_error);
    }
    co_return true;
  }
  kWorkerLog.info("file chưa đặt lệnh được", {{"upload", row.id}, {"error", error.display()}});
  std::string message = service_.message_of(error);
  if (cancelled) message = std::string(sent && sent->tx_hash ? kSentBeforeCancelText : kCancelUnansweredText);
  if (sent) message = placement_.kept_for_wallet(*sent, std::move(message));
  co_await service_.keep_failed(row.id, message);
  // Nothing was sent and nothing can be: its turn comes again by itself once the chain answers,
  // rather than leaving the reason on the row long after it has gone.
  if (!cancelled && !may_be_placed && chain_unreachable(error)) co_await repo::mark_failed_offline(pool_, row.id);
  unlock();
  co_return true;
}

#pragma GCC diagnostic pop

}  // namespace vortan::features::orders
