// Time for the node's services and waits. `SystemClock` reads the real clock; the tests' clock
// (virtual_clock.hpp) moves time by hand or jumps straight to the next deadline. Both are safe to
// use from any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/runtime/task.hpp"

namespace vortan::runtime {

using Duration = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970-01-01 00:00:00 UTC.
  virtual std::uint64_t now() const = 0;
  // Waits for the period, counted from this call. Cancellable (throws operation_aborted).
  virtual Task<void> sleep(Duration period) const = 0;
  // An instant for measuring how long something lasted; never goes back.
  virtual std::chrono::steady_clock::time_point monotonic() const { return std::chrono::steady_clock::now(); }
};

class SystemClock final : public Clock {
 public:
  // 0 when the system clock reads a time before 1970.
  std::uint64_t now() const override {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  }

  Task<void> sleep(Duration period) const override;
};

}  // namespace vortan::runtime
