// The status view over a real database with the chain out of reach: the whole object of a fresh
// node (keys in byte order, held to the interface's key list), the settings' exact texts, the
// wallet kinds and their locks, and the next check over seeded orders, slots and hosted shards.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/hosting.hpp"
#include "app/views/node_views.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/proofs/repo.hpp"
#include "features/storage/service.hpp"
#include "features/wallet/service.hpp"
#include "store/db/settings.hpp"
#include "support/node_commands.hpp"
#include "support/scripted_rpc.hpp"
#include "support/stored_shards.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "support/view_node.hpp"
#include "support/wallet_texts.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::views {
namespace {

using nlohmann::json;
using runtime::block_on;
using test_support::wallet_texts::kMetamask;
namespace sync = features::chain_sync;

// Genesis 1000, 100-second periods: period p starts at 1000 + 100 p.
constexpr std::uint64_t kGenesis = 1000;
constexpr std::uint64_t kPeriod = 100;
std::uint64_t period_start(std::uint64_t p) { return kGenesis + p * kPeriod; }

class StatusView : public ::testing::Test {
 protected:
  json status() { return block_on(status_view(*node)); }
  void set(const char* key, std::string value) { block_on(db::kv_set(node->pool, key, std::move(value))); }
  void use_metamask() {
    block_on(features::wallet::service::save_browser_wallet(*node->wallet, *hex::Address::parse(kMetamask)));
  }
  void reopen() {
    node.reset();
    node = test_support::open_view_node(dir.path(), test_support::unreachable_chain(), clock);
  }
  // Moves the clock forward to `t`.
  void at(std::uint64_t t) {
    ASSERT_GE(t, clock->now());
    clock->advance(std::chrono::seconds(t - clock->now()));
  }
  // An order of `owner` with one slot per entry of `slots` (status, first period).
  void order(std::uint64_t id, std::string owner, std::uint64_t step, std::uint64_t checks,
             const std::vector<std::pair<std::uint8_t, std::uint64_t>>& slots) {
    test_support::seed_order_slots(node->pool, id, sync::OrderTerms{owner, "1000", "10", 100, 4096, step, checks, 1, 3},
                                   slots);
  }
  std::optional<std::uint64_t> next_check() {
    const json value = status().at("next_check");
    if (value.is_null()) return std::nullopt;
    return value.get<std::uint64_t>();
  }

  vortan::testing::TempDir dir;
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(0, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<NodeState> node = test_support::open_view_node(dir.path(), test_support::unreachable_chain(), clock);
};

TEST_F(StatusView, AFreshNodeOffline) {
  const json view = status();
  EXPECT_EQ(view.dump(),
            R"j({"backup":{"confirm_indices":null,"confirmed":false},"block_number":0,"bridge_pages":[],"chain_id":412346,)j"
            R"j("hosting_enabled":false,"hosting_paused":null,"last_proof":null,"locks":{"root_key":false,"wallet":false},)j"
            R"j("missed_check_at":null,"network_name":"Arbitrum devnode (local)","next_check":null,"offer_auto_match":null,"onboarded":false,"online":false,)j"
            R"j("peers":0,"platform":"linux","relay":{"configured":false,"reachable":false,"servers":0},)j"
            R"j("report_unsent_reason":null,"reports_awaiting_approval":0,"reports_unsent":0,"version":"0.1.0","wallet":null,"wsl":{"installed":true,"required":false}})j");
  test_support::expect_view_keys(view, "StatusView");
  test_support::expect_command_keys(view, "get_status");
  test_support::expect_event_keys(view, "node://status");
  // Building it wrote nothing: with no timing to be had there is no stored copy either.
  EXPECT_FALSE(block_on(db::kv_get(node->pool, "chain.timing")));
}

// A dead endpoint (one that takes the connection and never answers) makes the status say offline
// within seconds, not after the client's 30-second limit per read; the wallet view's balances too.
TEST_F(StatusView, AnEndpointThatNeverAnswersShowsOfflineWithinSeconds) {
  test_support::ScriptedRpcServer dead([](const json&) -> std::optional<std::string> { return std::nullopt; });
  auto chain = test_support::unreachable_chain();
  chain.rpc_url = dead.url();
  node.reset();
  node = test_support::open_view_node(dir.path(), chain, clock);
  use_metamask();
  const auto started = std::chrono::steady_clock::now();
  const json view = status();
  const auto status_took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(view.at("online").get<bool>());
  EXPECT_EQ(view.at("block_number"), 0);
  EXPECT_LT(status_took, std::chrono::seconds(5)) << "the block and the timing are read at once, briefly";

  const auto wallet_started = std::chrono::steady_clock::now();
  const json wallet = block_on(wallet_view(*node));
  EXPECT_LT(std::chrono::steady_clock::now() - wallet_started, std::chrono::seconds(5));
  EXPECT_EQ(wallet.at("usdg"), "0");
  EXPECT_EQ(wallet.at("eth"), "0");
}

// An endpoint that answered and then goes dead: the status says offline, still within seconds, at
// block 0, not at a block it read before and can no longer vouch for.
TEST_F(StatusView, AnEndpointThatStopsAnsweringShowsOfflineAtBlockZero) {
  auto dead = std::make_shared<std::atomic<bool>>(false);
  test_support::ScriptedRpcServer endpoint([dead](const json& request) -> std::optional<std::string> {
    if (*dead) return std::nullopt;
    if (request.at("method") == "eth_blockNumber") return test_support::ScriptedRpcServer::result(request, "0x2a");
    return test_support::ScriptedRpcServer::error(request, -32000, "not here");
  });
  auto chain = test_support::unreachable_chain();
  chain.rpc_url = endpoint.url();
  node.reset();
  node = test_support::open_view_node(dir.path(), chain, clock);
  const json live = status();
  EXPECT_TRUE(live.at("online").get<bool>());
  EXPECT_EQ(live.at("block_number"), 42);

  *dead = true;
  const auto started = std::chrono::steady_clock::now();
  const json view = status();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(view.at("online").get<bool>());
  EXPECT_EQ(view.at("block_number"), 0);
  test_support::expect_view_keys(view, "StatusView");

  *dead = false;
  EXPECT_EQ(status().at("block_number"), 42) << "back with the endpoint";
}

TEST_F(StatusView, OnlyTheTextOneTurnsASettingOn) {
  struct Case {
    const char* text;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"0", false}}) {
    set("onboarded", c.text);
    set("hosting.enabled", c.text);
    const json view = status();
    EXPECT_EQ(view.at("onboarded"), c.on) << c.text;
    EXPECT_EQ(view.at("hosting_enabled"), c.on) << c.text;
  }
}

TEST_F(StatusView, AMetamaskWalletIsNeverLocked) {
  use_metamask();
  const json view = status();
  EXPECT_EQ(view.at("wallet"), json({{"address", kMetamask}, {"kind", "metamask"}}));
  // Without a files key there is no root key to lock.
  EXPECT_EQ(view.at("locks"), json({{"root_key", false}, {"wallet", false}}));
}

TEST_F(StatusView, AnInNodeWalletIsLockedAfterARestart) {
  block_on(test_support::on_node::import_wallet(
      *node, {{"private_key", test_support::wallet_texts::kOtherKey}, {"password", "password 1"}}));
  const json view = status();
  EXPECT_EQ(view.at("wallet"), json({{"address", test_support::wallet_texts::kOtherAddress}, {"kind", "in_node"}}));
  EXPECT_EQ(view.at("locks"), json({{"root_key", false}, {"wallet", false}}));
  reopen();
  EXPECT_EQ(status().at("locks"), json({{"root_key", true}, {"wallet", true}}));
}

TEST_F(StatusView, NextCheckOfTheOwnersOrders) {
  set("chain.timing", "1000,100,10");
  use_metamask();
  order(1, kMetamask, 2, 3, {{1, 10}});  // checks at periods 10, 12 and 14
  struct Case {
    std::uint64_t period;
    std::optional<std::uint64_t> next;
  };
  for (const auto& c : std::vector<Case>{{9, 10}, {10, 12}, {11, 12}, {13, 14}, {14, std::nullopt}, {20, std::nullopt}}) {
    at(period_start(c.period) + 50);
    const auto expected = c.next ? std::optional<std::uint64_t>(period_start(*c.next)) : std::nullopt;
    EXPECT_EQ(next_check(), expected) << "period " << c.period;
  }
}

TEST_F(StatusView, SlotsAndOrdersThatGiveNoCheck) {
  set("chain.timing", "1000,100,10");
  use_metamask();
  at(period_start(20));
  struct Case {
    const char* name;
    std::uint8_t status;
    std::uint64_t first_period;
    const char* sql;  // applied after seeding, or null
    std::string owner = kMetamask;
  };
  const std::vector<Case> cases = {
      {"an open slot", 0, 10, nullptr},
      {"a cancelled slot", 3, 10, nullptr},
      {"a slot whose term has run", 4, 10, nullptr},
      {"first period 0", 1, 0, nullptr},
      {"no first period", 1, 10, "UPDATE chain_slots SET first_period = NULL"},
      {"a first period beyond the range", 1, 10, "UPDATE chain_slots SET first_period = 9223372036854775807"},
      {"negative checks", 1, 10, "UPDATE chain_orders SET checks = -1"},
      {"a schedule already finished", 1, 1, "UPDATE chain_orders SET checks = 5"},
      {"another owner's order", 1, 10, nullptr, "0x4000000000000000000000000000000000000004"},
  };
  for (const auto& c : cases) {
    test_support::execute_sql(node->pool, "DELETE FROM chain_slots");
    test_support::execute_sql(node->pool, "DELETE FROM chain_orders");
    order(7, c.owner, 1, 100, {{c.status, c.first_period}});
    if (c.sql) test_support::execute_sql(node->pool, c.sql);
    EXPECT_EQ(next_check(), std::nullopt) << c.name;
  }
}

TEST_F(StatusView, TheEarliestCheckWinsAndAZeroStepCountsAsOne) {
  set("chain.timing", "1000,100,10");
  use_metamask();
  at(period_start(20) + 1);
  order(1, kMetamask, 5, 10, {{1, 5}, {1, 27}});  // next points 25 and 27
  EXPECT_EQ(next_check(), period_start(25));
  order(2, kMetamask, 1, 100, {{1, 10}});
  test_support::execute_sql(node->pool, "UPDATE chain_orders SET step = 0 WHERE order_id = 2");
  EXPECT_EQ(next_check(), period_start(21));
}

TEST_F(StatusView, HostedShardsCountOnlyWithAStorageFolder) {
  set("chain.timing", "1000,100,10");
  at(period_start(20) + 1);
  // As the storage folder's choice leaves it: made, then given to the node.
  std::filesystem::create_directories(dir.path() / "shards");
  block_on(install_host(*node, config::ProviderConfig{dir.path() / "shards", 1 << 20}));
  const auto host = block_on(host_handles(*node));
  ASSERT_TRUE(host);
  test_support::store_test_shard(*host->storage, 3, 0, std::string(4096, 'a'), kMetamask,
                                 features::storage::ShardState::Matched);
  test_support::store_test_shard(*host->storage, 4, 0, std::string(4096, 'b'), kMetamask,
                                 features::storage::ShardState::Matched);
  // Order 3: checks every 4 periods from 18, so 22 follows 20; order 4: no first period yet.
  test_support::execute_sql(node->pool, "UPDATE stored_shards SET first_period = 18, step = 4, checks = 5 WHERE order_id = 3");
  test_support::execute_sql(node->pool, "UPDATE stored_shards SET first_period = NULL, step = 1, checks = 50 WHERE order_id = 4");
  EXPECT_EQ(next_check(), period_start(22));
  // A shard's step is used as stored: 0 gives no check.
  test_support::execute_sql(node->pool, "UPDATE stored_shards SET step = 0 WHERE order_id = 3");
  EXPECT_EQ(next_check(), std::nullopt);
  test_support::execute_sql(node->pool, "UPDATE stored_shards SET step = 4 WHERE order_id = 3");
  // The same rows without the storage folder installed are not read.
  reopen();
  EXPECT_EQ(next_check(), std::nullopt);
}

// A proof of a newer check changes nothing else the window watches when its payment is too small
// to show in a row; the status tells it, so that the hosting screen reads its state again.
TEST_F(StatusView, TheLastCheckFollowsEachNewProofWhileAStorageFolderIsInstalled) {
  namespace proofs = features::proofs;
  const auto record = [&](std::uint64_t period, proofs::ProofState state, std::uint64_t at) {
    block_on(node->pool.run([&](db::Connection& c) {
      proofs::repo::set_state(c, kMetamask, period, 4, state, std::nullopt, std::nullopt, std::nullopt, at);
    }));
  };
  record(18, proofs::ProofState::Accepted, 2800);
  EXPECT_TRUE(status().at("last_proof").is_null()) << "no storage folder, no hosting screen's check";
  std::filesystem::create_directories(dir.path() / "shards");
  block_on(install_host(*node, config::ProviderConfig{dir.path() / "shards", 1 << 20}));
  EXPECT_EQ(status().at("last_proof"), (json{{"at", 2800}, {"ok", true}, {"period", 18}, {"sent", true}, {"step", 4}}));
  record(22, proofs::ProofState::Submitted, 3210);
  EXPECT_EQ(status().at("last_proof"), (json{{"at", 3210}, {"ok", true}, {"period", 22}, {"sent", true}, {"step", 4}}));
  record(22, proofs::ProofState::Failed, 3240);
  EXPECT_EQ(status().at("last_proof"), (json{{"at", 3240}, {"ok", false}, {"period", 22}, {"sent", true}, {"step", 4}}));
  test_support::expect_view_keys(status(), "StatusView");
}

}  // namespace
}  // namespace vortan::app::views
