// The missed-proof watch on the dev chain: a provider (account 2) matched a slot of the owner's
// (account 1) order and then never proves; once two checks are past their deadline the owner's
// node, following the chain through its own mirror, reports both misses, and the market slashes
// the provider twice: the second miss ends the slot and hands its collateral and the escrow left
// to the owner. With the owner's wallet in MetaMask, a report turned down there waits for the
// owner's approval, however many checks close after it, until the owner's claim asks again.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "features/chain_sync/adapters/chain.hpp"
#include "features/chain_sync/service.hpp"
#include "features/metamask_bridge/sender.hpp"
#include "features/slashing_watch/adapters/chain.hpp"
#include "features/slashing_watch/repo.hpp"
#include "features/slashing_watch/service.hpp"
#include "store/db/db.hpp"
#include "support/bridge_fixture.hpp"
#include "support/key_sender.hpp"
#include "support/matched_slot.hpp"
#include "support/test_node.hpp"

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

// The owner's MetaMask as the bridge page drives it: every report it is asked to send is rejected
// there until the user means to confirm, then signed with the owner's key and sent.
class OwnersMetaMask {
 public:
  OwnersMetaMask(test_support::BridgeFixture& bridge, const test_support::Deployment& deployment)
      : bridge_(bridge), key_(deployment.rpc_url, deployment.accounts.at(1).private_key) {
    bridge.browser().set_action([this](const std::string& url) { answer(test_support::token_of(url)); });
  }

  std::atomic<bool> confirm{false};
  std::atomic<int> asked{0};

 private:
  void answer(const std::string& token) {
    ++asked;
    const auto request = std::get<metamask_bridge::TxRequest>(*bridge_.bridge().page_session(token));
    if (!confirm) {
      bridge_.post_result(token, R"({"kind":"error","message":"User rejected the request."})", bridge_.page_headers());
      return;
    }
    const chain::Hash hash =
        runtime::block_on(key_.send(*chain::Address::parse(request.to), *hex::decode(request.data), chain::U256(0)));
    bridge_.post_result(token, R"({"kind":"tx_hash","hash":")" + chain::hash_text(hash) + R"("})",
                        bridge_.page_headers());
  }

  test_support::BridgeFixture& bridge_;
  test_support::KeySender key_;
};

TEST_F(SlashingWatchDevChain, AReportTurnedDownInMetaMaskWaitsForTheOwnerPastTenMoreChecks) {
  match_a_slot(13);  // a check every period, 13 of them
  const auto held = runtime::block_on(storage->find_shard(1, 0));
  ASSERT_TRUE(held && held->first_period);
  const std::uint64_t first = *held->first_period;
  ASSERT_EQ(held->step, 1u);

  test_support::BridgeFixture bridge;
  OwnersMetaMask metamask(bridge, deployment());
  const auto owner = *chain::Address::parse(account(1));
  const auto in_metamask = std::make_shared<metamask_bridge::MetaMaskSender>(
      bridge.shared_bridge(), chain::RpcClient::open(deployment().rpc_url), deployment().chain_id, owner,
      std::make_shared<runtime::SystemClock>(), metamask_bridge::ReceiptPolling{std::chrono::milliseconds(20), 500});
  const auto owner_client =
      chain::connect_provider(test_support::chain_settings(deployment())).with_sender(in_metamask);
  db::Pool owner_db = runtime::block_on(db::open(dir.path() / "owner.db"));
  auto mirror = std::make_shared<chain_sync::ChainSyncService>(owner_db, clock, deployment().start_block);
  const auto events = chain_sync::make_event_source(owner_client);
  const auto port = make_slashing_chain(owner_client);
  auto watch = std::make_shared<SlashingWatch>(owner_db, mirror, port, clock);
  const auto awaiting = [&] {
    return runtime::block_on(owner_db.run([](db::Connection& c) { return repo::count_awaiting_approval(c); }));
  };

  // The first check closes unproven; the owner rejects its report in MetaMask.
  const auto timing = runtime::block_on(port->timing());
  move_to(timing.deadline(first, 1));
  runtime::block_on(chain_sync::apply_round(*mirror, *events));
  EXPECT_EQ(runtime::block_on(scan_once(*watch)).reported, 0u);
  EXPECT_EQ(metamask.asked, 1);
  EXPECT_EQ(awaiting(), 1);

  // Ten more checks close: the watch asks for each new one once, never for the first again.
  move_to(timing.deadline(first + 10, 1));
  runtime::block_on(chain_sync::apply_round(*mirror, *events));
  EXPECT_EQ(runtime::block_on(scan_once(*watch)).reported, 0u);
  EXPECT_EQ(metamask.asked, 11);
  EXPECT_EQ(runtime::block_on(scan_once(*watch)).reported, 0u);
  EXPECT_EQ(metamask.asked, 11) << "the watch's own scans leave them to the owner";
  EXPECT_EQ(awaiting(), 11);

  // The owner claims and confirms now: the first check is reported first, older than the slot's
  // ten newest checks, and the second report ends the slot; the rest have nothing left to report.
  metamask.confirm = true;
  const auto claimed = runtime::block_on(scan_once(*watch, ScanReason::User));
  EXPECT_EQ(claimed.reported, 2u);
  runtime::block_on(chain_sync::apply_round(*mirror, *events));
  const auto slashed = runtime::block_on(mirror->list_events("Slashed", std::nullopt, 0, 10));
  ASSERT_EQ(slashed.size(), 2u);
  const auto first_miss = json::parse(slashed[1].data);  // newest first
  EXPECT_EQ(first_miss.at("period"), first);
  EXPECT_EQ(first_miss.at("miss_number"), 1);
  EXPECT_EQ(json::parse(slashed[0].data).at("period"), first + 1);
  EXPECT_EQ(awaiting(), 0) << "nothing waits for the owner any more";
}

}  // namespace
}  // namespace vortan::features::slashing_watch
