#include "base/runtime/run_loop.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/runtime/race.hpp"
#include "base/runtime/waits.hpp"

namespace vortan::runtime {

namespace {

void log_failure(const LoopOptions& options, const std::string& text, Duration pause) {
  if (!options.log_retry_in_s) {
    options.log.warn(options.failure_message, {{"error", text}});
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause).count();
  options.log.warn(options.failure_message,
                   {{"error", text}, {"retry_in_s", static_cast<std::uint64_t>(std::max<decltype(seconds)>(seconds, 0))}});
}

}  // namespace

Task<void> run_loop(const Clock& clock, CancelToken cancel, LoopOptions options, std::function<Task<void>()> pass) {
  if (options.first_pass == FirstPass::AfterDelay &&
      co_await sleep_or_cancelled(clock, cancel, options.delay(0)) == SleepOutcome::Cancelled) {
    co_return;
  }
  std::uint32_t failures = 0;
  for (;;) {
    std::exception_ptr failure;
    try {
      // Raced against the token: a pass waiting on something outside the process (a silent
      // endpoint, a name never answered) would otherwise hold the node's stop for its whole
      // time-out. The abandoned pass unwinds at the step it waits on, closing what it opened.
      const auto outcome = co_await race(pass(), cancel.cancelled());
      if (outcome.index() == 1) co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The task's own abort is no failed pass: it ends the loop as it came.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none && detail::is_operation_aborted(failure)) {
        std::rethrow_exception(failure);
      }
      failures = std::min(failures, std::numeric_limits<std::uint32_t>::max() - 1) + 1;
    } else {
      failures = 0;
    }
    const Duration pause = options.delay(failures);
    if (failure) log_failure(options, error_text(failure), pause);
    if (cancel.is_cancelled()) co_return;
    if (co_await sleep_or_cancelled(clock, cancel, pause) == SleepOutcome::Cancelled) co_return;
  }
}

Duration doubling_delay(Duration base, std::uint32_t failures, Duration cap) {
  if (failures == 0) return base;
  Duration delay = base;
  // Below the cap a doubling cannot overflow; a zero base would never reach it.
  for (std::uint32_t i = 0; i < failures && delay < cap && delay > Duration::zero(); ++i) delay *= 2;
  return std::min(delay, cap);
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace vortan::runtime
