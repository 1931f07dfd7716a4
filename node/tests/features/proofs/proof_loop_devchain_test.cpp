// The proof loop on the dev chain: a provider (account 2) that matched a slot of an owner's
// (account 1) order proves two checks one after the other, opening each period whose seed is
// still zero, and the test market's mock verifier accepts both proofs.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/runtime/virtual_clock.hpp"
#include "features/offers/adapters/chain.hpp"
#include "features/offers/service.hpp"
#include "features/proofs/adapters/chain.hpp"
#include "features/proofs/prover.hpp"
#include "features/proofs/repo.hpp"
#include "features/proofs/service.hpp"
#include "store/db/db.hpp"
#include "support/calldata.hpp"
#include "support/matched_slot.hpp"

namespace vortan::features::proofs {
namespace {

using test_support::calldata;
using test_support::word;

using ProofLoopDevChain = test_support::MatchedSlotDevChain;

TEST_F(ProofLoopDevChain, TwoPeriodsProvenAndAccepted) {
  match_a_slot(20);
  const auto row = runtime::block_on(storage->find_shard(1, 0));
  ASSERT_TRUE(row && row->first_period);
  ASSERT_EQ(row->state, storage::ShardState::Matched);
  const std::uint64_t first = *row->first_period;
  const std::uint64_t step = row->step;
  ASSERT_GE(row->checks, 2u);

  // The first check's period opens now, with no seed drawn yet.
  send(0, calldata("setCurrentPeriod(uint64)", {word(first)}));
  send(0, calldata("setPeriodSeed(uint64,bytes32)", {word(first), std::string(64, '0')}));
  const std::uint64_t opened = chain().latest_timestamp();
  clock_to(opened + 1);

  auto service = std::make_shared<ProofService>(pool, storage, offers, make_proofs_chain(*adapter, offers_port),
                                                prover::new_prover(config::ProverConfig{}, dir.path() / "prover"),
                                                clock);
  auto summary = runtime::block_on(service->run_round());
  EXPECT_EQ(summary.period, first);
  ASSERT_EQ(summary.submitted.size(), 1u);
  EXPECT_TRUE(summary.failed.empty());
  EXPECT_EQ(summary.submitted[0], (DueCheck{account(1), first, step}));
  EXPECT_EQ(accepted_proofs(), 1u);

  // A second pass in the same window has nothing left to do.
  summary = runtime::block_on(service->run_round());
  EXPECT_TRUE(summary.submitted.empty());
  EXPECT_TRUE(summary.failed.empty());

  // The next check, one step later.
  const std::uint64_t later = step * deployment().period_len;
  chain().increase_time(later);
  chain().mine();
  clock->advance(std::chrono::seconds(static_cast<std::int64_t>(later)));
  summary = runtime::block_on(service->run_round());
  ASSERT_EQ(summary.submitted.size(), 1u) << (summary.failed.empty() ? "" : "failed");
  EXPECT_EQ(summary.submitted[0].period, first + step);
  EXPECT_EQ(accepted_proofs(), 2u);

  const auto records = runtime::block_on(pool.run([first](db::Connection& c) { return repo::list_since(c, first); }));
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.state, ProofState::Accepted);
    EXPECT_EQ(record.attempts, 1u);
    EXPECT_EQ(record.slots, 1u);
  }
  const auto opened_rows = runtime::block_on(pool.run([first](db::Connection& c) {
    return c.query_one<std::string>("SELECT state FROM outbox WHERE business_key = ?", "open_period:" + std::to_string(first));
  }));
  EXPECT_EQ(opened_rows, "confirmed");
}

}  // namespace
}  // namespace vortan::features::proofs
