// The shape of the node's long-lived tasks: a pass of work, then a pause, again and again until
// the task's cancellation token fires. A failed pass is logged as a warning under the task's own
// target and text and never ends the loop; the pause after each pass comes from the task's
// retry-delay policy. The token is observed throughout: a pass under way when it fires is
// abandoned where it waits, and is neither logged nor followed by a pause. A pass therefore keeps
// what it writes consistent at each of its waits. A loop is one coroutine; its options and pass
// are touched by it alone.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "base/logging.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"

namespace vortan::runtime {

enum class FirstPass { Immediately, AfterDelay };

struct LoopOptions {
  // Where a failed pass is logged: the warning `failure_message` with the field `error`.
  logging::Logger log;
  std::string_view failure_message;
  // Adds the field `retry_in_s` to that warning: the whole seconds of the pause that follows.
  bool log_retry_in_s = false;
  FirstPass first_pass = FirstPass::Immediately;
  // The pause before the next pass, given the number of consecutive failed passes just before it:
  // 0 after a success and before a first pass that waits.
  std::function<Duration(std::uint32_t failures)> delay;
};

// Runs passes until `cancel` fires, then ends at once, whatever the pass under way waits for. An
// abort of the task itself (operation_aborted while the coroutine is being cancelled) ends the
// loop with that exception instead of counting as a failed pass. Requires: the clock outlives the
// loop.
Task<void> run_loop(const Clock& clock, CancelToken cancel, LoopOptions options, std::function<Task<void>()> pass);

// A back-off: `base` without failures, doubled for each consecutive one, never more than `cap`.
Duration doubling_delay(Duration base, std::uint32_t failures, Duration cap);

// The log text of a failure: what() of a std::exception, "unknown error" for anything else.
std::string error_text(const std::exception_ptr& error);

}  // namespace vortan::runtime
