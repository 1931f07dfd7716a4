/*
 * Turns proof records into the rows of a contract list. host_contract_rows works out a record's
 * span in periods, converts both ends to seconds, and hands the end to host_contract_status, whose
 * answer fills the status field and decides the withdrawable flag. The status text is one of the
 * header's constants, so comparing it with kContractEnded is enough. Nothing is kept between
 * calls.
 */
#include "api/views/host_contracts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "vortan/core/arithmetic.hpp"

namespace vortan::api::views {
namespace {

using features::proofs::ContractProofStatus;

// A record without a chain status matches no text, so the rules that rely on it fall through to
// the next one.
bool chain_status_is(const ContractProofStatus& record, std::string_view status) {
  return record.chain_status && *record.chain_status == status;
}

}  // namespace

std::string_view host_contract_status(const ContractProofStatus& record, std::uint64_t expires_at, std::uint64_t now) {
  // The end is exclusive: at now == expires_at the contract already counts as over.
  const bool expired = now >= expires_at;
  // A withdrawal on chain counts only once the span is over. With now 900 and expires_at 1000,
  // such a record falls through and, without misses, reads as active.
  if (chain_status_is(record, "withdrawn") && expired) return kContractWithdrawn;
  if (record.miss_count == 2) return kContractTerminated;
  // This precedes the chain's terminated status, so a released record without a miss whose span is
  // over reads as withdrawn even if the chain says terminated.
  if (record.state == "released" && record.miss_count == 0 && expired) return kContractWithdrawn;
  if (chain_status_is(record, "terminated")) return kContractTerminated;
  if (expired) return kContractEnded;
  if (record.miss_count == 1) return kContractMissedOnce;
  return kContractActive;
}

nlohmann::json host_contract_rows(std::uint64_t genesis, std::uint64_t period_len, std::uint64_t now,
                                  const std::vector<ContractProofStatus>& records) {
  auto rows = nlohmann::json::array();
  for (const auto& record : records) {
    const std::uint64_t first = record.first_period.value_or(0);
    // A step of 0 counts as 1 so that the span still has length. First 5, checks 3 and step 10
    // give end 35; with step 0 the end is 8.
    const std::uint64_t end =
        core::saturating_add(first, core::saturating_mul(record.checks, std::max<std::uint64_t>(record.step, 1)));
    // Plain 64-bit arithmetic: the figures are seconds only for periods a real chain reaches.
    const std::uint64_t started_at = first * period_len + genesis;
    const std::uint64_t expires_at = end * period_len + genesis;
    const std::string_view status = host_contract_status(record, expires_at, now);
    // The order id is written as text, which keeps large ids exact for readers that hold numbers
    // as doubles. Withdrawable follows the status computed above, so it is false for active,
    // terminated and already withdrawn contracts.
    rows.push_back({{"order_id", std::to_string(record.order_id)},
                    {"slot", record.slot},
                    {"owner", record.owner},
                    {"shard_bytes", record.size},
                    {"price", record.price},
                    {"first_period", first},
                    {"duration", record.duration},
                    {"step", record.step},
                    {"checks", record.checks},
                    {"started_at", started_at},
                    {"expires_at", expires_at},
                    {"status", status},
                    {"collateral", record.collateral},
                    {"collateral_remaining", record.collateral_remaining},
                    {"earned", record.earned},
                    {"speed_reward", record.speed_reward},
                    {"speed_rank", nullptr},
                    {"speed_points", record.speed_points},
                    {"miss_count", record.miss_count},
                    {"withdrawable", status == kContractEnded}});
  }
  return rows;
}

}  // namespace vortan::api::views
