// The rows of the hosting screens' contract list: one per contract the provider holds, with its
// time span, its status and whether its collateral may be withdrawn. Pure; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

#include "features/proofs/types.hpp"

namespace vortan::api::views {

// The statuses a row shows.
inline constexpr std::string_view kContractActive = "active";
inline constexpr std::string_view kContractMissedOnce = "missed_once";
inline constexpr std::string_view kContractEnded = "ended";
inline constexpr std::string_view kContractTerminated = "terminated";
inline constexpr std::string_view kContractWithdrawn = "withdrawn";

// The status of a contract at `now`, given its end (`expires_at`); the first rule that holds:
// withdrawn on chain and over, two misses, released without a miss and over, terminated on chain,
// over, one miss, else active.
std::string_view host_contract_status(const features::proofs::ContractProofStatus& record, std::uint64_t expires_at,
                                      std::uint64_t now);

// One row per record, in record order. The span runs from the first period to first period +
// checks × max(step, 1) (saturating), each turned into seconds as period × period_len + genesis
// in wrapping 64-bit arithmetic; a record without a first period starts at period 0.
nlohmann::json host_contract_rows(std::uint64_t genesis, std::uint64_t period_len, std::uint64_t now,
                                  const std::vector<features::proofs::ContractProofStatus>& records);

}  // namespace vortan::api::views
