// The pieces of the host state object that are plain arithmetic and writing: the provider's
// earnings from the mirrored payment events, the collateral locked in matched contracts, and the
// storage and last-proof objects. Pure; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <string_view>
#include <vector>

#include "features/chain_sync/repo.hpp"
#include "features/proofs/types.hpp"
#include "vortan/core/arithmetic.hpp"

namespace vortan::api::host {

struct Earnings {
  core::u128 earned_total = 0;
  core::u128 speed_reward_total = 0;  // the part paid as speed rewards (`kind` the number 1)
};

// The provider's payments and the speed rewards among them, each summed per order and slot by
// the mirror's store, as earnings per slot; totals without an order or a slot in range count
// nowhere. Sums saturate at 2^128 − 1.
using SlotEarnings = std::map<std::pair<std::uint64_t, std::uint32_t>, Earnings>;
SlotEarnings slot_earnings(const std::vector<features::chain_sync::SlotTotal>& paid,
                           const std::vector<features::chain_sync::SlotTotal>& speed_rewards);

// The number of the records in state "matched" and the sum of the collateral the chain still holds
// for them (`collateral_remaining`; unreadable texts count 0), saturating at 2^128 − 1.
struct MatchedCollateral {
  std::uint64_t contracts = 0;
  core::u128 collateral = 0;
};
MatchedCollateral matched_collateral(const std::vector<features::proofs::ContractProofStatus>& records);

// {allocated_bytes, disk_free_bytes, path, used_bytes}; the path's bytes that are not valid text
// replaced.
nlohmann::json storage_json(const std::filesystem::path& path, std::uint64_t allocated_bytes,
                            std::uint64_t used_bytes, std::uint64_t disk_free_bytes);

// {at, ok, period, sent: true, step} of the record (ok: submitted or accepted), or null.
nlohmann::json last_proof_json(const std::optional<features::proofs::ProofRecord>& record);

// The last check as the hosting screen tells it: the newest proof record, unless the market counted
// a newer check of this provider as missed for want of a proof (the newest of `misses`, a first
// miss or the one that ended a contract), which no record of this node shows when the wallet was
// locked through it; then {at: when the market counted it, ok: false, period, sent: false (no proof
// of it went out from here), step: the record's step, 0 without one}.
nlohmann::json last_check_json(const std::optional<features::proofs::ProofRecord>& last,
                               const std::vector<features::proofs::ChainMiss>& misses);

}  // namespace vortan::api::host
