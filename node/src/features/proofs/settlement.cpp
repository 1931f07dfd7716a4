// The reward settlement phase of the proof pass.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "features/proofs/service.hpp"
#include "vortan/core/arithmetic.hpp"

namespace vortan::features::proofs {
namespace {

constexpr logging::Logger kSettlementLog("vortan_node::features::proofs::service");

// Check c of an order is over for every provider once the window at the start of the following
// check interval, counted from the order's start period, has closed.
std::uint64_t close_time(const ChainTiming& timing, std::uint64_t base, std::uint64_t check, std::uint64_t step) {
  const std::uint64_t next = core::saturating_add(base, core::saturating_mul(core::saturating_add(check, 1), step));
  return timing.deadline(next, step);
}

// The checks 0, 1, … whose close time from `first_period` has passed, up to the first that has not.
std::uint64_t closed_checks(const ChainTiming& timing, std::uint64_t first_period, std::uint64_t step,
                            std::uint64_t checks, std::uint64_t now) {
  std::uint64_t closed = 0;
  while (closed < checks && close_time(timing, first_period, closed, step) <= now) ++closed;
  return closed;
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<std::optional<std::uint64_t>> ProofService::order_start(std::uint64_t order_id, std::uint32_t own_slot,
                                                                      std::uint64_t own_first_period,
                                                                      std::uint64_t period) {
  std::uint64_t start = own_first_period;
  if (mirror_) {
    // The match events carry each slot's first period. While the mirror has not seen this
    // provider's own match it may lack later ones too, and a start read from it could be early.
    const auto slots = co_await mirror_->order_slots(order_id);
    bool own_seen = false;
    for (const auto& [index, slot] : slots) {
      if (slot.status != offers::SlotStatus::Matched) continue;
      if (index == own_slot) {
        own_seen = true;
      } else {
        start = std::max(start, slot.first_period);
      }
    }
    if (!own_seen) co_return std::nullopt;
  } else {
    for (std::uint32_t index = 0; index < kMaxOrderSlots; ++index) {
      if (index == own_slot) continue;
      const auto slot = co_await chain_->get_slot(order_id, index);
      if (!slot) break;
      if (slot->status == offers::SlotStatus::Matched) start = std::max(start, slot->first_period);
    }
  }
  {
    std::lock_guard lock(order_starts_mutex_);
    order_starts_[order_id] = {period, start};
  }
  co_return start;
}

runtime::Task<void> ProofService::settle_closed_checks(PassTime time, const std::vector<storage::StoredShard>& rows) {
  // The provider's lowest slot of each order speaks for the order; rows come by order, then slot.
  std::map<std::uint64_t, const storage::StoredShard*> orders;
  for (const auto& row : rows) orders.emplace(row.order_id, &row);

  std::size_t pool_reads_left = kPoolReadsPerPass;
  for (const auto& [order_id, row] : orders) {
    std::optional<NodeError> failure;
    try {
      co_await settle_order(time, *row, pool_reads_left);
    } catch (const NodeError& error) {
      failure = error;
    }
    if (failure) kSettlementLog.warn("chia thưởng lỗi", {{"order_id", order_id}, {"error", failure->display()}});
  }
}

runtime::Task<void> ProofService::settle_order(PassTime time, const storage::StoredShard& row,
                                               std::size_t& pool_reads_left) {
  if (!row.first_period) co_return;
  const std::uint64_t order_id = row.order_id;
  const std::uint64_t step = std::max<std::uint64_t>(row.step, 1);
  const std::uint64_t own_closed = closed_checks(time.timing, *row.first_period, step, row.checks, time.now);
  if (own_closed == 0) co_return;

  std::optional<std::pair<std::uint64_t, std::uint64_t>> cached;
  {
    std::lock_guard lock(order_starts_mutex_);
    if (const auto found = order_starts_.find(order_id); found != order_starts_.end()) cached = found->second;
  }
  std::optional<std::uint64_t> start;
  if (!cached || time.period >= core::saturating_add(cached->first, step)) {
    start = co_await order_start(order_id, row.slot, *row.first_period, time.period);
  } else {
    // The cached start serves while nothing is left to settle under it; a check that still needs
    // work is settled under it only in the period it was computed, else under a fresh one.
    bool work_left = false;
    {
      std::lock_guard lock(settled_checks_mutex_);
      for (std::uint64_t check = 0; check < own_closed && !work_left; ++check) {
        const auto found = settled_checks_.find({order_id, check});
        const bool settled = found != settled_checks_.end() && found->second == cached->second;
        work_left = !settled && close_time(time.timing, cached->second, check, step) <= time.now;
      }
    }
    if (!work_left) co_return;
    if (cached->first == time.period) {
      start = cached->second;
    } else {
      start = co_await order_start(order_id, row.slot, *row.first_period, time.period);
    }
  }
  if (!start) co_return;  // the mirror has not seen the order's matches yet

  auto mark_settled = [this, order_id, start = *start](std::uint64_t check) {
    std::lock_guard lock(settled_checks_mutex_);
    settled_checks_[{order_id, check}] = start;
  };
  // A pool's amount is in no event, its sharing out is: only the checks the mirror does not show
  // settled cost a read.
  std::set<std::uint64_t> shared_out;
  if (mirror_) shared_out = co_await mirror_->settled_checks(order_id);
  auto pool_is_empty = [&](std::uint64_t check) -> runtime::Task<std::optional<bool>> {
    if (pool_reads_left == 0) co_return std::nullopt;
    --pool_reads_left;
    co_return co_await chain_->reward_pool(order_id, check) == 0;
  };
  for (std::uint64_t check = 0; check < own_closed; ++check) {
    {
      std::lock_guard lock(settled_checks_mutex_);
      const auto found = settled_checks_.find({order_id, check});
      if (found != settled_checks_.end() && found->second == *start) continue;
    }
    if (close_time(time.timing, *start, check, step) > time.now) continue;
    if (shared_out.contains(check)) {
      mark_settled(check);
      continue;
    }
    const auto empty = co_await pool_is_empty(check);
    if (!empty) co_return;  // this pass's reads are spent: the next pass goes on
    if (*empty) {
      mark_settled(check);
      continue;
    }
    const std::string key =
        "settle_rewards:" + std::to_string(order_id) + ":" + std::to_string(check) + ":" + std::to_string(*start);
    std::optional<NodeError> failure;
    try {
      co_await chain_->settle_rewards(key, order_id, check);
    } catch (const NodeError& error) {
      failure = error;
    }
    if (failure) {
      kSettlementLog.debug("không chia được thưởng",
                           {{"order_id", order_id}, {"check", check}, {"error", failure->display()}});
    }
    if (co_await confirmed_in_outbox(key)) {
      mark_settled(check);
      continue;
    }
    const auto after = co_await pool_is_empty(check);
    if (after && *after) mark_settled(check);
  }
}
#pragma GCC diagnostic pop

}  // namespace vortan::features::proofs
