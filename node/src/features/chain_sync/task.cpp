#include "features/chain_sync/task.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "base/logging.hpp"
#include "base/runtime/waits.hpp"

namespace vortan::features::chain_sync {
namespace {

constexpr logging::Logger kLog("vortan_node::features::chain_sync");
constexpr runtime::Duration kMinPoll = std::chrono::milliseconds(200);
constexpr runtime::Duration kMaxDelay = std::chrono::seconds(60);
constexpr runtime::Duration kCatchUpPause = std::chrono::milliseconds(50);
// Windows of the transfer scan per iteration.
constexpr std::size_t kTransferWindows = 4;

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

runtime::Duration poll_interval(std::uint64_t poll_ms) {
  // Far beyond any real setting, and small enough that doubling a delay never overflows.
  const auto capped = std::min<std::uint64_t>(poll_ms, std::uint64_t{1} << 40);
  return std::max(runtime::Duration(static_cast<runtime::Duration::rep>(capped)), kMinPoll);
}

runtime::Task<void> run(runtime::Duration poll, std::shared_ptr<ChainSyncService> service,
                        std::shared_ptr<const EventSource> source, runtime::CancelToken cancel,
                        WalletAddressSource wallet_address, Address token) {
  auto delay = poll;
  for (;;) {
    std::exception_ptr failure;
    try {
      co_await apply_round(*service, *source);
    } catch (...) {
      failure = std::current_exception();
    }

    runtime::Duration pause = poll;
    if (failure) {
      delay = std::min(delay * 2, kMaxDelay);
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
      kLog.warn("đồng bộ chain lỗi, thử lại",
                {{"error", error_text(failure)}, {"retry_in_s", static_cast<std::uint64_t>(seconds)}});
      pause = delay;
    } else {
      delay = poll;
      const auto wallet = wallet_address ? wallet_address() : std::nullopt;
      if (wallet) {
        std::exception_ptr scan_failure;
        try {
          co_await scan_transfers(*service, *source, token, *wallet, kTransferWindows);
        } catch (...) {
          scan_failure = std::current_exception();
        }
        if (scan_failure) kLog.warn("quét chuyển USDG của ví lỗi, thử lại vòng sau", {{"error", error_text(scan_failure)}});
      }
      if (service->behind.load()) pause = kCatchUpPause;
    }

    if (co_await runtime::sleep_or_cancelled(service->clock(), cancel, pause) == runtime::SleepOutcome::Cancelled) co_return;
  }
}

}  // namespace vortan::features::chain_sync
