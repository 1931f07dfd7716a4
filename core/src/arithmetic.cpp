/*
 * Integer arithmetic for schedules, prices and time limits. Overflow saturates or gives none
 * instead of wrapping, and a zero divisor is rejected or raised to one before it is used.
 */
#include "vortan/core/arithmetic.hpp"

#include <algorithm>
#include <limits>

namespace vortan::core {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr u128 u128_max = ~u128{0};

u128 saturating_mul(u128 a, u128 b) noexcept {
  u128 product;
  return __builtin_mul_overflow(a, b, &product) ? u128_max : product;
}

}  // namespace

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? u64_max : product;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? u64_max : sum;
}

std::optional<std::uint64_t> latest_schedule_point(const CheckSchedule& schedule, std::uint64_t t) noexcept {
  // These exits also keep t - start and count - 1 from wrapping and the division from a zero
  // interval.
  if (t < schedule.start || schedule.interval == 0 || schedule.count == 0) return std::nullopt;
  // With start 100, interval 10 and count 3, t = 125 gives j = 2 and so 120; t = 500 is held to
  // the same last point.
  const std::uint64_t j = std::min(schedule.count - 1, (t - schedule.start) / schedule.interval);
  return saturating_add(schedule.start, saturating_mul(j, schedule.interval));
}

bool at_least_bps_below(u128 a, u128 b, std::uint32_t bps) noexcept {
  const std::uint32_t kept = 10'000 - std::min<std::uint32_t>(bps, 10'000);
  // Cross-multiplied so that no division rounds: b = 200 with bps = 500 needs a of at least 190.
  return saturating_mul(a, u128{10'000}) >= saturating_mul(b, u128{kept});
}

std::optional<u128> storage_cost(u128 price, std::uint64_t bytes, std::uint64_t seconds) noexcept {
  constexpr u128 month_of_terabyte = u128{2'592'000} * u128{1'000'000'000'000};
  u128 by_bytes;
  u128 total;
  if (__builtin_mul_overflow(price, u128{bytes}, &by_bytes) || __builtin_mul_overflow(by_bytes, u128{seconds}, &total)) {
    return std::nullopt;
  }
  // Rounds up by the remainder, since adding divisor - 1 to total first could overflow.
  const u128 cost = total / month_of_terabyte + (total % month_of_terabyte != 0 ? 1 : 0);
  return std::max<u128>(cost, 1);
}

std::uint64_t check_step(std::uint64_t duration, std::uint64_t period_length) noexcept {
  const std::uint64_t period = std::max<std::uint64_t>(period_length, 1);
  // A duration of 1000 with periods of 3600 gives min(100, 72) = 72.
  return std::max<std::uint64_t>(1, std::min(duration / 10, 259'200 / period));
}

std::uint64_t div_ceil_nonzero(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t divisor = std::max<std::uint64_t>(b, 1);
  return a / divisor + (a % divisor != 0 ? 1 : 0);
}

std::uint64_t margin_secs(std::uint64_t step, std::uint64_t period_length, std::uint64_t window_length) noexcept {
  // The 3'600 cap applies before the maximum, so a longer window still wins.
  return std::max(window_length, std::min<std::uint64_t>(saturating_mul(step, period_length) / 72, 3'600));
}

std::uint64_t send_deadline_secs(std::uint64_t a, std::uint64_t b) noexcept {
  return std::clamp<std::uint64_t>(saturating_mul(a, b) / 144, 180, 1'800);
}

}  // namespace vortan::core
