/*
 * Converts clock times to period numbers and back, and decides from them which proof checks are
 * open, running late or past due. The free functions build on ChainTiming, whose deadline is the
 * opening time of a period plus the submission window. That window is half-open: the opening
 * instant belongs to it, the deadline does not. Opening times and deadlines saturate, so oversized
 * input stays at the maximum instead of wrapping to an early time.
 */
#include "features/proofs/types.hpp"

#include <algorithm>

#include "vortan/core/arithmetic.hpp"

namespace vortan::features::proofs {

using core::saturating_add;
using core::saturating_mul;

std::optional<std::uint64_t> ChainTiming::period_at(std::uint64_t t) const noexcept {
  if (t < genesis) return std::nullopt;
  // With genesis 1000 and period_len 300, time 1650 is in period 2. A zero length is taken as 1 to
  // avoid dividing by zero.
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

bool ChainTiming::late_risk(std::uint64_t period, std::uint64_t step, std::uint64_t now,
                            std::optional<ProofState> state) const noexcept {
  const std::uint64_t start = opens(period);
  const std::uint64_t length = window(step);
  if (now < start || now >= saturating_add(start, length)) return false;
  // The risk begins at half the window: one of length 200 opening at 1600 is at risk from 1700 up
  // to, but not including, 1800.
  if (now < saturating_add(start, length / 2)) return false;
  return !state || *state == ProofState::Proving;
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

std::vector<std::uint64_t> past_due_checks(const CheckSchedule& schedule, std::uint64_t now, const ChainTiming& timing,
                                           std::uint64_t window) {
  const auto current = timing.period_at(now);
  if (!current) return {};
  const std::uint64_t step = std::max<std::uint64_t>(schedule.step, 1);
  const auto last = core::latest_schedule_point({schedule.first_period, step, schedule.checks}, *current);
  if (!last) return {};
  std::uint64_t newest = *last;
  if (now < saturating_add(timing.opens(*last), window)) {
    // The newest check's window is still open: the one before it is the newest past due.
    if (*last < step || *last - step < schedule.first_period) return {};
    newest = *last - step;
  }
  // For first_period 100, step 12 and newest 148 this gives 5 checks; the cap drops the oldest
  // ones.
  const std::uint64_t count = std::min<std::uint64_t>((newest - schedule.first_period) / step + 1, kMaxPastDueChecks);
  std::vector<std::uint64_t> periods;
  periods.reserve(count);
  // Counting i down lists the periods oldest first.
  for (std::uint64_t i = count; i-- > 0;) periods.push_back(newest - i * step);
  return periods;
}

}  // namespace vortan::features::proofs
