/*
 * Computes the figures of the host state from records already loaded: earnings per slot,
 * collateral of matched contracts, and the objects for storage and the last check. Sums of money
 * go through one saturating addition, so a huge total stops at the maximum and does not wrap to a
 * small one. The last check weighs the newest local proof record against the misses the chain
 * counted.
 */
#include "api/host/state.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "api/views/values.hpp"
#include "base/text.hpp"

namespace vortan::api::host {
namespace {

// Compares against max - b, which cannot underflow, because a + b could already have wrapped
// before a test on it.
core::u128 saturating_sum(core::u128 a, core::u128 b) {
  const core::u128 max = ~core::u128{0};
  return a > max - b ? max : a + b;
}

}  // namespace

namespace {

// The totals into the slots' earnings, by the member `earned` or `speed_reward`; totals of an
// order or a slot out of range count nowhere.
void add_totals(SlotEarnings& slots, const std::vector<features::chain_sync::SlotTotal>& totals,
                core::u128 Earnings::*member) {
  for (const auto& total : totals) {
    // The range tests must come before the casts below, which would turn a negative or oversized
    // number into the key of some other slot.
    if (total.order_id <= 0 || !total.slot || *total.slot < 0 ||
        *total.slot > std::numeric_limits<std::uint32_t>::max()) {
      continue;
    }
    // The lookup creates a zeroed entry for a new slot, so the two passes may name different slots
    // in any order.
    auto& slot = slots[{static_cast<std::uint64_t>(total.order_id), static_cast<std::uint32_t>(*total.slot)}];
    slot.*member = saturating_sum(slot.*member, total.total);
  }
}

}  // namespace

SlotEarnings slot_earnings(const std::vector<features::chain_sync::SlotTotal>& paid,
                           const std::vector<features::chain_sync::SlotTotal>& speed_rewards) {
  SlotEarnings slots;
  // Speed rewards are already part of the paid totals; adding the two members together would count
  // them twice.
  add_totals(slots, paid, &Earnings::earned_total);
  add_totals(slots, speed_rewards, &Earnings::speed_reward_total);
  return slots;
}

MatchedCollateral matched_collateral(const std::vector<features::proofs::ContractProofStatus>& records) {
  MatchedCollateral matched;
  for (const auto& record : records) {
    if (record.state != "matched") continue;
    ++matched.contracts;
    // What the chain still holds: after a first miss less than was locked at the match.
    matched.collateral = saturating_sum(matched.collateral, views::parse_u128(record.collateral_remaining));
  }
  return matched;
}

nlohmann::json storage_json(const std::filesystem::path& path, std::uint64_t allocated_bytes,
                            std::uint64_t used_bytes, std::uint64_t disk_free_bytes) {
  // The JSON library throws when it writes out a string that is not valid UTF-8, and a file system
  // path may hold such bytes.
  return nlohmann::json{{"path", text::to_valid_utf8(path.string())},
                        {"allocated_bytes", allocated_bytes},
                        {"used_bytes", used_bytes},
                        {"disk_free_bytes", disk_free_bytes}};
}

nlohmann::json last_proof_json(const std::optional<features::proofs::ProofRecord>& record) {
  if (!record) return nullptr;
  using features::proofs::ProofState;
  const bool ok = record->state == ProofState::Submitted || record->state == ProofState::Accepted;
  return nlohmann::json{{"period", record->period}, {"step", record->step}, {"at", record->updated_at}, {"ok", ok}, {"sent", true}};
}

nlohmann::json last_check_json(const std::optional<features::proofs::ProofRecord>& last,
                               const std::vector<features::proofs::ChainMiss>& misses) {
  std::optional<features::proofs::ChainMiss> newest;
  for (const auto& miss : misses) {
    // Retrieval misses are passed over, since they say nothing about a proof. Of equal periods the
    // earlier in the list stays.
    if (miss.cause == features::proofs::MissCause::Proof && (!newest || miss.period > newest->period)) newest = miss;
  }
  // On a tie the record wins: with a record for period 12, a miss in 12 still shows the record,
  // and a miss in 13 replaces it.
  if (!newest || (last && last->period >= newest->period)) return last_proof_json(last);
  return nlohmann::json{{"period", newest->period}, {"step", last ? last->step : 0}, {"at", newest->at}, {"ok", false}, {"sent", false}};
}

}  // namespace vortan::api::host
