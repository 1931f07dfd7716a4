#include "features/chain_sync/task.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>

#include "base/logging.hpp"
#include "base/runtime/run_loop.hpp"

namespace vortan::features::chain_sync {
namespace {

constexpr logging::Logger kLog("vortan_node::features::chain_sync");
constexpr runtime::Duration kMinPoll = std::chrono::milliseconds(200);
constexpr runtime::Duration kMaxDelay = std::chrono::seconds(60);
constexpr runtime::Duration kCatchUpPause = std::chrono::milliseconds(50);
// Windows of the transfer scan per iteration.
constexpr std::size_t kTransferWindows = 4;

}  // namespace

runtime::Duration poll_interval(std::uint64_t poll_ms) {
  // Far beyond any real setting, and small enough that doubling a delay never overflows.
  const auto capped = std::min<std::uint64_t>(poll_ms, std::uint64_t{1} << 40);
  return std::max(runtime::Duration(static_cast<runtime::Duration::rep>(capped)), kMinPoll);
}

runtime::Task<void> run(runtime::Duration poll, std::shared_ptr<ChainSyncService> service,
                        std::shared_ptr<const EventSource> source, runtime::CancelToken cancel,
                        WalletAddressSource wallet_address, Address token) {
  // The scan's failure is its own: it is logged here and neither slows nor fails the pass.
  std::function<runtime::Task<void>()> pass = [service, source, wallet_address = std::move(wallet_address),
                                               token]() -> runtime::Task<void> {
    co_await apply_round(*service, *source);
    const auto wallet = wallet_address ? wallet_address() : std::nullopt;
    if (!wallet) co_return;
    std::exception_ptr scan_failure;
    try {
      co_await scan_transfers(*service, *source, token, *wallet, kTransferWindows);
    } catch (...) {
      scan_failure = std::current_exception();
    }
    if (scan_failure) {
      kLog.warn("quét chuyển USDG của ví lỗi, thử lại vòng sau", {{"error", runtime::error_text(scan_failure)}});
    }
  };
  runtime::LoopOptions options{
      .log = kLog,
      .failure_message = "đồng bộ chain lỗi, thử lại",
      .log_retry_in_s = true,
      .first_pass = runtime::FirstPass::Immediately,
      .delay = [service, poll](std::uint32_t failures) {
        if (failures > 0) return runtime::doubling_delay(poll, failures, kMaxDelay);
        return service->behind.load() ? kCatchUpPause : poll;
      }};
  // The service, which owns the clock, lives as long as the pass that holds it.
  const runtime::Clock& clock = service->clock();
  return runtime::run_loop(clock, std::move(cancel), std::move(options), std::move(pass));
}

}  // namespace vortan::features::chain_sync
