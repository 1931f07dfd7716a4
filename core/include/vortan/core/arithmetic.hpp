// The market's arithmetic, computed the same way by the quote, the order placement, the provider's
// intake, the proof loop and the views: which products saturate, which divisions round up, which
// bounds apply. Pure functions; they cannot fail.
#pragma once

#include <cstdint>
#include <optional>

namespace vortan::core {

__extension__ typedef unsigned __int128 u128;

// a · b and a + b, saturating at 2^64 − 1 instead of wrapping.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept;
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept;

// Checks fall in periods start, start + interval, ..., count times in all.
struct CheckSchedule {
  std::uint64_t start = 0;
  std::uint64_t interval = 0;
  std::uint64_t count = 0;
};

// The latest check period not after t; none before the first, or when interval or count is 0.
// The product and sum saturate at 2^64 − 1.
std::optional<std::uint64_t> latest_schedule_point(const CheckSchedule& schedule, std::uint64_t t) noexcept;

// a · 10,000 ≥ b · (10,000 − min(bps, 10,000)), each product saturating at 2^128 − 1: an order
// paying a fits an offer asking b with a tolerance of bps basis points.
bool at_least_bps_below(u128 a, u128 b, std::uint32_t bps) noexcept;

// max(1, ceil(price · bytes · seconds / (2,592,000 · 10^12))); none when the product overflows 128 bits.
std::optional<u128> storage_cost(u128 price, std::uint64_t bytes, std::uint64_t seconds) noexcept;

// Periods between two checks: max(1, min(duration / 10, 259,200 / max(period_length, 1))).
std::uint64_t check_step(std::uint64_t duration, std::uint64_t period_length) noexcept;
// The same rule under the name some callers know it by.
inline std::uint64_t check_count(std::uint64_t duration, std::uint64_t period_length) noexcept {
  return check_step(duration, period_length);
}

// ceil(a / max(b, 1)).
std::uint64_t div_ceil_nonzero(std::uint64_t a, std::uint64_t b) noexcept;

// A check's submission window: max(window_length, min(step · period_length / 72, 3,600)), the
// product saturating.
std::uint64_t margin_secs(std::uint64_t step, std::uint64_t period_length, std::uint64_t window_length) noexcept;

// clamp(a · b / 144, 180, 1,800), the product saturating: how long a sent shard may take.
std::uint64_t send_deadline_secs(std::uint64_t a, std::uint64_t b) noexcept;

}  // namespace vortan::core
