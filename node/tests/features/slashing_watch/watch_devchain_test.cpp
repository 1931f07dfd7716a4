// The missed-proof watch on the dev chain: a provider (account 2) matched a slot of the owner's
// (account 1) order and then never proves; once two checks are past their deadline the owner's
// node, following the chain through its own mirror, reports both misses, and the market slashes
// the provider twice: the second miss ends the slot and hands its collateral and the escrow left
// to the owner.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/runtime/runtime.hpp"
#include "features/chain_sync/adapters/chain.hpp"
#include "features/chain_sync/service.hpp"
#include "features/slashing_watch/adapters/chain.hpp"
#include "features/slashing_watch/service.hpp"
#include "store/db/db.hpp"
#include "support/matched_slot.hpp"

namespace vortan::features::slashing_watch {
namespace {

using nlohmann::json;

class SlashingWatchDevChain : public test_support::MatchedSlotDevChain {};

TEST_F(SlashingWatchDevChain, TwoMissedChecksReportedAndSlashed) {
  match_a_slot(20);  // checks every 2 periods
  const auto held = runtime::block_on(storage->find_shard(1, 0));
  ASSERT_TRUE(held && held->first_period);
  const std::uint64_t first = *held->first_period;
  const std::uint64_t step = held->step;
  ASSERT_EQ(step, 2u);

  // The owner's node: its own database and its mirror of the chain.
  const auto owner_client = client_of(1);
  db::Pool owner_db = runtime::block_on(db::open(dir.path() / "owner.db"));
  auto mirror = std::make_shared<chain_sync::ChainSyncService>(owner_db, clock, deployment().start_block);
  const auto events = chain_sync::make_event_source(owner_client);
  const auto port = make_slashing_chain(owner_client);
  auto watch = std::make_shared<SlashingWatch>(owner_db, mirror, port, clock);

  // The provider proves neither the first check nor the next: both windows close.
  const auto timing = runtime::block_on(port->timing());
  move_to(timing.deadline(first + step, step));
  runtime::block_on(chain_sync::apply_round(*mirror, *events));
  const auto before = usdg_balance(1);

  const auto result = runtime::block_on(scan_once(*watch));
  EXPECT_EQ(result.reported, 2u);
  EXPECT_FALSE(result.first_error) << result.first_error->display();

  runtime::block_on(chain_sync::apply_round(*mirror, *events));
  const auto slashed = runtime::block_on(mirror->list_events("Slashed", std::nullopt, 0, 10));
  ASSERT_EQ(slashed.size(), 2u);
  const auto second = json::parse(slashed[0].data);  // newest first
  const auto first_miss = json::parse(slashed[1].data);
  EXPECT_EQ(first_miss.at("miss_number"), 1);
  EXPECT_EQ(second.at("miss_number"), 2);
  EXPECT_EQ(second.at("period"), first + step);
  // The first miss's share of the collateral, its refund, then the rest of the collateral and the
  // refund of the second.
  const chain::U256 refunds = chain::U256(first_miss.at("amount_to_owner").get<std::string>()) +
                              chain::U256(first_miss.at("refund_to_owner").get<std::string>()) +
                              chain::U256(second.at("refund_to_owner").get<std::string>()) +
                              chain::U256(second.at("amount_to_owner").get<std::string>());
  EXPECT_GT(chain::U256(second.at("refund_to_owner").get<std::string>()), 0);
  EXPECT_EQ(usdg_balance(1) - before, refunds);
  const auto slots = runtime::block_on(mirror->list_slots(1));
  EXPECT_EQ(slots.at(0).status, 2);  // terminated

  // Both reports are recorded once; the terminated slot is no longer watched.
  const auto recorded = runtime::block_on(owner_db.run([](db::Connection& c) {
    return c.query_one<std::int64_t>(
        "SELECT COUNT(*) FROM outbox WHERE kind = 'report_missed_proof' AND state = 'confirmed' AND tx_hash LIKE '0x%'");
  }));
  EXPECT_EQ(recorded, 2);
  EXPECT_EQ(runtime::block_on(scan_once(*watch)).reported, 0u);
}

}  // namespace
}  // namespace vortan::features::slashing_watch
