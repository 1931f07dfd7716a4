#include "features/proofs/types.hpp"

#include <limits>

#include "vortan/core/arithmetic.hpp"

namespace vortan::features::proofs {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kMax - b ? kMax : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

}  // namespace

std::optional<std::uint64_t> ChainTiming::period_at(std::uint64_t t) const noexcept {
  if (t < genesis) return std::nullopt;
  return (t - genesis) / (period_len == 0 ? 1 : period_len);
}

std::uint64_t ChainTiming::opens(std::uint64_t period) const noexcept {
  return saturating_add(genesis, saturating_mul(period, period_len));
}

std::uint64_t ChainTiming::window(std::uint64_t step) const noexcept {
  return core::margin_secs(step, period_len, window_len);
}

std::uint64_t ChainTiming::deadline(std::uint64_t period, std::uint64_t step) const noexcept {
  return saturating_add(opens(period), window(step));
}

std::optional<std::uint64_t> check_window_open(const ChainTiming& timing, const CheckSchedule& schedule,
                                               std::uint64_t period, std::uint64_t now) noexcept {
  const auto check =
      core::latest_schedule_point({schedule.first_period, schedule.step, schedule.checks}, period);
  if (!check) return std::nullopt;
  const std::uint64_t open = timing.opens(*check);
  if (now < open) return std::nullopt;
  if (now >= saturating_add(open, timing.window(schedule.step))) return std::nullopt;
  return check;
}

}  // namespace vortan::features::proofs
