#include "api/host/state.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "api/views/values.hpp"
#include "base/text.hpp"

namespace vortan::api::host {
namespace {

core::u128 saturating_sum(core::u128 a, core::u128 b) {
  const core::u128 max = ~core::u128{0};
  return a > max - b ? max : a + b;
}

}  // namespace

namespace {

// The payment's amount into the earnings, and into the speed rewards when its `kind` is the number 1.
void add_payment(Earnings& earnings, const nlohmann::json& data) {
  const core::u128 amount = views::json_amount(data, "amount");
  earnings.earned_total = saturating_sum(earnings.earned_total, amount);
  const auto kind = data.is_object() ? data.find("kind") : data.end();
  if (kind != data.end() && kind->is_number_integer() && kind->get<std::int64_t>() == 1) {
    earnings.speed_reward_total = saturating_sum(earnings.speed_reward_total, amount);
  }
}

bool paid_to(const features::chain_sync::ChainEvent& event, std::string_view provider) {
  return !provider.empty() && event.name == "PaymentReleased" && event.provider && *event.provider == provider;
}

}  // namespace

SlotEarnings slot_earnings(const std::vector<features::chain_sync::ChainEvent>& events, std::string_view provider) {
  SlotEarnings slots;
  for (const auto& event : events) {
    if (!paid_to(event, provider) || !event.order_id || *event.order_id < 0) continue;
    const nlohmann::json data = views::event_json(event);
    const auto slot = data.is_object() ? data.find("slot") : data.end();
    if (slot == data.end() || !slot->is_number_unsigned()) continue;
    const std::uint64_t number = slot->get<std::uint64_t>();
    if (number > std::numeric_limits<std::uint32_t>::max()) continue;
    add_payment(slots[{static_cast<std::uint64_t>(*event.order_id), static_cast<std::uint32_t>(number)}], data);
  }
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
    if (miss.cause == features::proofs::MissCause::Proof && (!newest || miss.period > newest->period)) newest = miss;
  }
  if (!newest || (last && last->period >= newest->period)) return last_proof_json(last);
  return nlohmann::json{{"period", newest->period}, {"step", last ? last->step : 0}, {"at", newest->at}, {"ok", false}, {"sent", false}};
}

}  // namespace vortan::api::host
