// The contract watch on the dev chain: a provider (account 2) holds a one-check contract of the
// owner (account 1) and misses its only check. Once the last window has closed, a proof pass
// reports that miss itself, withdraws the collateral, and the next pass releases the shard.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "features/proofs/adapters/chain.hpp"
#include "features/proofs/prover.hpp"
#include "features/proofs/service.hpp"
#include "support/matched_slot.hpp"

namespace vortan::features::proofs {
namespace {

class ContractWatchDevChain : public test_support::MatchedSlotDevChain {};

TEST_F(ContractWatchDevChain, RunOutContractIsWithdrawnThenReleased) {
  match_a_slot(1);  // one check
  const auto held = runtime::block_on(storage->find_shard(1, 0));
  ASSERT_TRUE(held && held->first_period);
  ASSERT_EQ(held->checks, 1u);
  ASSERT_TRUE(std::filesystem::exists(held->path));
  const auto port = make_proofs_chain(*adapter, offers_port);
  auto service = std::make_shared<ProofService>(pool, storage, offers, port,
                                                prover::new_prover(config::ProverConfig{}, dir.path() / "prover"), clock);
  const auto timing = runtime::block_on(port->timing());
  const std::uint64_t end = *held->first_period + held->step * held->checks;
  move_to(timing.deadline(end, held->step));
  const auto before = usdg_balance(2);

  runtime::block_on(service->run_round());
  const auto slot = runtime::block_on(port->get_slot(1, 0));
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->status, offers::SlotStatus::Withdrawn);
  EXPECT_EQ(usdg_balance(2) - before, chain::U256(held->collateral));
  EXPECT_GT(held->collateral, 0);
  EXPECT_EQ(runtime::block_on(storage->find_shard(1, 0))->state, storage::ShardState::Matched);
  const auto states = runtime::block_on(pool.run([](db::Connection& c) {
    return c.query_all<std::tuple<std::string, std::string>>(
        "SELECT kind, state FROM outbox WHERE kind IN ('report_missed_proof', 'withdraw_collateral') ORDER BY id");
  }));
  EXPECT_EQ(states, (std::vector<std::tuple<std::string, std::string>>{{"report_missed_proof", "confirmed"},
                                                                       {"withdraw_collateral", "confirmed"}}));

  move_to(chain().latest_timestamp() + 5);
  runtime::block_on(service->run_round());
  const auto released = runtime::block_on(storage->find_shard(1, 0));
  EXPECT_EQ(released->state, storage::ShardState::Released);
  EXPECT_EQ(released->error, std::string(kReleaseWithdrawn));
  EXPECT_FALSE(std::filesystem::exists(held->path));
}

}  // namespace
}  // namespace vortan::features::proofs
