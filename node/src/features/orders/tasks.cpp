#include "features/orders/tasks.hpp"

#include <chrono>

#include "base/logging.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/waits.hpp"

namespace vortan::features::orders {
namespace {

constexpr logging::Logger kOrdersTaskLog("vortan_node::features::orders");
constexpr auto kUploadIdleTick = std::chrono::seconds(30);
constexpr std::uint32_t kResumeAttempts = 60;

// The token, the wake-up or the period, none of them favoured; false when the token fired.
runtime::Task<bool> wait_for_work(const runtime::CancelToken& token, runtime::Task<void> wake,
                                  const runtime::Clock& clock, runtime::Duration period) {
  auto outcome = co_await runtime::race(token.cancelled(), std::move(wake), clock.sleep(period));
  co_return outcome.index() != 0;
}

}  // namespace

runtime::Task<void> upload_worker(std::shared_ptr<OrderService> service, runtime::CancelToken token) {
  // The look-ups of placements are raced against the token: they wait on the chain endpoint.
  try {
    if (!co_await runtime::pass_or_cancelled(token, service->resume_placing(token, kResumeAttempts))) co_return;
  } catch (const NodeError& error) {
    if (token.is_cancelled()) co_return;
    kOrdersTaskLog.warn("không khôi phục được lệnh đang đặt dở", {{"error", error.display()}});
  }
  while (!token.is_cancelled()) {
    try {
      if (co_await service->process_next_upload(token)) continue;
    } catch (const NodeError& error) {
      kOrdersTaskLog.warn("vòng tải lên lỗi", {{"error", error.display()}});
    }
    try {
      // A placement still pending is looked up on every idle round for as long as it may be mined.
      if (!co_await runtime::pass_or_cancelled(token, service->resume_placing(token, 1))) co_return;
    } catch (const NodeError& error) {
      if (token.is_cancelled()) co_return;
      kOrdersTaskLog.warn("không tra được lệnh đang chờ lên chuỗi", {{"error", error.display()}});
    }
    if (!co_await wait_for_work(token, service->wait_upload_wake(), service->clock(), kUploadIdleTick)) co_return;
  }
}

runtime::Task<void> matching_loop(runtime::Duration interval, std::shared_ptr<OrderService> service,
                                  runtime::CancelToken cancel) {
  try {
    co_await service->resume_sends();
  } catch (const NodeError& error) {
    kOrdersTaskLog.warn("không nối lại được các lần gửi mảnh dở", {{"error", error.display()}});
  }
  while (!cancel.is_cancelled()) {
    try {
      // Raced against the token: a pass waits on providers and on the chain endpoint. A send cut
      // off here is one under way at a stop, which the next start's resume_sends takes up.
      if (!co_await runtime::pass_or_cancelled(cancel, service->send_shards())) co_return;
    } catch (const NodeError& error) {
      kOrdersTaskLog.warn("vòng khớp lệnh lỗi", {{"error", error.display()}});
    }
    if (!co_await wait_for_work(cancel, service->wait_matching_wake(), service->clock(), interval)) co_return;
  }
}

}  // namespace vortan::features::orders
