/*
 * Checks how a stored contract record becomes the status and the row that a host is shown. One
 * helper builds a record that differs only in its state, chain status and miss count, and the
 * tests pass it with a chosen clock to the status rule or to the row builder. The status table
 * fixes which rule wins when several hold, and the row tests fix the span arithmetic, the columns
 * and when collateral can be withdrawn. Times follow from genesis, the period length and the
 * record's periods, so a changed helper value shifts the expected numbers.
 */
#include "api/views/host_contracts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>

namespace vortan::api::views {
namespace {

using features::proofs::ContractProofStatus;

// The schedule values set the span the row tests expect: first period 5, then 3 checks of 10
// periods, which ends at period 35. The other fixed values appear literally in the expected dump.
ContractProofStatus record(std::string state, std::optional<std::string> chain_status, std::uint32_t misses) {
  ContractProofStatus r;
  r.order_id = 42;
  r.slot = 3;
  r.owner = "0x1111111111111111111111111111111111111111";
  r.state = std::move(state);
  r.size = 4096;
  r.price = "1000";
  r.duration = 30;
  r.step = 10;
  r.checks = 3;
  r.first_period = 5;
  r.chain_status = std::move(chain_status);
  r.collateral = "900";
  r.collateral_remaining = "900";
  r.earned = "12";
  r.speed_points = 7;
  r.miss_count = misses;
  return r;
}

TEST(HostContractStatus, TheFirstRuleThatHoldsGivesTheStatus) {
  struct Case {
    const char* name;
    ContractProofStatus record;
    bool expired;
    std::string_view status;
  };
  // Read together, the cases give this order: a chain withdrawal that is over, then two misses or
  // a chain termination, then a release without misses that is over, then any other contract that
  // is over, then one miss, then active. Moving a rule changes a result: with one miss at the end,
  // "ended" must win over "missed_once".
  const std::vector<Case> cases = {
      {"withdrawn on chain and over", record("matched", "withdrawn", 0), true, "withdrawn"},
      {"withdrawn on chain but not over falls through", record("matched", "withdrawn", 0), false, "active"},
      {"two misses, even when over", record("matched", "matched", 2), true, "terminated"},
      {"two misses lose to a withdrawal that is over", record("released", "withdrawn", 2), true, "withdrawn"},
      {"released without a miss and over", record("released", std::nullopt, 0), true, "withdrawn"},
      {"released before its end", record("released", std::nullopt, 0), false, "active"},
      {"released with one miss and over", record("released", std::nullopt, 1), true, "ended"},
      {"terminated on chain", record("matched", "terminated", 0), false, "terminated"},
      {"over", record("matched", "matched", 0), true, "ended"},
      {"one miss after the end is over", record("matched", "matched", 1), true, "ended"},
      {"one miss", record("matched", "matched", 1), false, "missed_once"},
      {"running", record("matching", std::nullopt, 0), false, "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The end is fixed at 1000 and the clock is 1000 or 999, so a contract counts as over from the
    // very second it ends.
    EXPECT_EQ(host_contract_status(c.record, 1000, c.expired ? 1000 : 999), c.status);
  }
}

TEST(HostContractRows, TheSpanTheStatusAndTheFixedColumns) {
  // Periods 5 to 5 + 3 × 10 = 35 of 300 s from genesis 1,000,000: from 1,001,500 to 1,010,500.
  const std::uint64_t genesis = 1'000'000;
  // The clock stands exactly on the end, 1,010,500, which already gives "ended" and makes the row
  // withdrawable.
  const auto rows = host_contract_rows(genesis, 300, 1'010'500, {record("matched", "matched", 0)});
  EXPECT_EQ(rows.dump(),
            R"([{"checks":3,"collateral":"900","collateral_remaining":"900","duration":30,"earned":"12",)"
            R"("expires_at":1010500,"first_period":5,"miss_count":0,"order_id":"42",)"
            R"("owner":"0x1111111111111111111111111111111111111111","price":"1000","shard_bytes":4096,"slot":3,)"
            R"("speed_points":7,"speed_rank":null,"speed_reward":"0","started_at":1001500,"status":"ended",)"
            R"("step":10,"withdrawable":true}])")
      << "expired exactly at expires_at";

  auto unscheduled = record("matching", std::nullopt, 0);
  // Without a first period the row shows 0 and the span starts at genesis itself.
  unscheduled.first_period.reset();
  unscheduled.step = 0;
  const auto row = host_contract_rows(genesis, 300, 0, {unscheduled}).at(0);
  EXPECT_EQ(row.at("first_period"), 0);
  EXPECT_EQ(row.at("step"), 0) << "shown as stored";
  EXPECT_EQ(row.at("started_at"), genesis);
  // With the step counted as 1, the end is 1,000,000 + 3 × 1 × 300 = 1,000,900, so the span does
  // not collapse to nothing.
  EXPECT_EQ(row.at("expires_at"), genesis + 3 * 1 * 300) << "a step of 0 counts as 1";
  EXPECT_FALSE(row.at("withdrawable"));

  for (const char* status : {"withdrawn", "terminated"}) {
    // The clock is far past the end at 1,010,500, so time alone would allow a withdrawal; the
    // closed status is what rules it out.
    const auto closed = host_contract_rows(genesis, 300, 2'000'000, {record("matched", status, 0)}).at(0);
    EXPECT_EQ(closed.at("status"), status);
    EXPECT_FALSE(closed.at("withdrawable"));
  }
  // No records must give an empty list, not the null that a default-constructed JSON value would
  // print.
  EXPECT_EQ(host_contract_rows(genesis, 300, 0, {}).dump(), "[]");
}

TEST(HostContractRows, WithoutTimingTheSpanIsInPeriodsAndHugeEndsWrap) {
  // With genesis 0 and periods of one second, the times equal the period numbers: 5, and 5 + 3 ×
  // 10 = 35.
  const auto row = host_contract_rows(0, 1, 0, {record("matched", "matched", 0)}).at(0);
  EXPECT_EQ(row.at("started_at"), 5);
  EXPECT_EQ(row.at("expires_at"), 35);

  auto endless = record("matched", "matched", 0);
  endless.checks = std::numeric_limits<std::uint64_t>::max();
  // The end period saturates; the seconds are plain 64-bit arithmetic and wrap.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const auto wrapped = host_contract_rows(7, 2, 0, {endless}).at(0);
  // Modulo 2^64 this is −2 + 7 = 5, so a saturated end period comes out as a very early time.
  EXPECT_EQ(wrapped.at("expires_at"), max * 2 + 7);
}

}  // namespace
}  // namespace vortan::api::views
