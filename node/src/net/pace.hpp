// The pace a transfer of a known length must keep: in every window it brings at least a floor of
// bytes (or the rest of the transfer), and the whole transfer ends by a deadline sized from its
// length. A sender that trickles a byte now and then, or keeps just to the floor of a long
// transfer, is cut instead of holding what the transfer holds. Used by one task at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/runtime/clock.hpp"

namespace vortan::net {

struct PaceLimits {
  runtime::Duration window = std::chrono::seconds(10);
  std::uint64_t floor = 128 << 10;   // bytes in each window
  runtime::Duration base = std::chrono::seconds(60);
  std::uint64_t average = 64 << 10;  // bytes a second over the whole transfer, after `base`

  // No deadline is later than this: far beyond any transfer, and far from the steady clock's end
  // (its nanoseconds overflow after 292 years), whatever length a peer names.
  static constexpr runtime::Duration kLatestDeadline = std::chrono::hours(24 * 365 * 100);

  // The time a transfer of `length` bytes may take in all, at most kLatestDeadline.
  // Requires: `average` is not 0 and `base` is below kLatestDeadline.
  runtime::Duration deadline_for(std::uint64_t length) const {
    const std::uint64_t seconds = length / average + 1;
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(kLatestDeadline - base).count();
    if (seconds >= static_cast<std::uint64_t>(room)) return kLatestDeadline;
    return base + std::chrono::seconds(seconds);
  }

  // The longest transfer whose deadline is sized from its length (a longer one gets kLatestDeadline).
  std::uint64_t longest_length() const {
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(kLatestDeadline - base).count();
    return (static_cast<std::uint64_t>(room) - 1) * average;
  }
};

class TransferPace {
 public:
  enum class Verdict { Keeping, Stalled, TooSlow, PastDeadline };

  TransferPace(const runtime::Clock& clock, std::uint64_t length, PaceLimits limits = {})
      : clock_(clock), limits_(limits), left_(length), window_start_(clock.monotonic()),
        deadline_(window_start_ + limits.deadline_for(length)) {}

  // Judges the pace now: the window that has passed must have brought its floor, and the deadline
  // must not have passed. Starts the next window when the last one was kept.
  Verdict judge() {
    const auto now = clock_.monotonic();
    if (now >= deadline_) return Verdict::PastDeadline;
    if (now - window_start_ < limits_.window) return Verdict::Keeping;
    if (window_bytes_ < std::min(limits_.floor, left_)) return window_bytes_ == 0 ? Verdict::Stalled : Verdict::TooSlow;
    left_ -= window_bytes_;
    window_bytes_ = 0;
    window_start_ = now;
    return Verdict::Keeping;
  }

  // How long the next read or write may wait before the pace is judged again: to the end of the
  // window or the deadline, at least a millisecond.
  runtime::Duration next_wait() const {
    const auto now = clock_.monotonic();
    const auto to_window = std::chrono::ceil<runtime::Duration>(window_start_ + limits_.window - now);
    const auto to_deadline = std::chrono::ceil<runtime::Duration>(deadline_ - now);
    return std::max(runtime::Duration(1), std::min(to_window, to_deadline));
  }

  void moved(std::uint64_t bytes) { window_bytes_ += bytes; }

  const runtime::Clock& clock() const { return clock_; }

 private:
  const runtime::Clock& clock_;
  const PaceLimits limits_;
  std::uint64_t left_;  // bytes not counted in a finished window
  std::chrono::steady_clock::time_point window_start_;
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t window_bytes_ = 0;
};

}  // namespace vortan::net
