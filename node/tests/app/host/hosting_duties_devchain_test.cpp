// A provider's duties to the contracts it holds on the dev chain, in a whole node state over the
// database file of a matched slot (account 2 holds slot 0 of account 1's order): its proofs go on
// without a WebRTC stack and while the offer's matching is being changed on chain, and the
// offer's automatic matching ends as the user last asked, whatever the order the chain mines in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/auto_match.hpp"
#include "app/hosting.hpp"
#include "app/start.hpp"
#include "base/logging.hpp"
#include "base/runtime/runtime.hpp"
#include "net/node_key.hpp"
#include "net/webrtc/gst_stack.hpp"
#include "store/db/db.hpp"
#include "store/db/settings.hpp"
#include "support/calldata.hpp"
#include "support/error_of.hpp"
#include "support/matched_slot.hpp"
#include "support/node_commands.hpp"
#include "support/peer_exchanges.hpp"
#include "support/provider_node.hpp"

namespace vortan::app {
namespace {

using nlohmann::json;
using runtime::block_on;
using test_support::calldata;
using test_support::word;


class HostingDutiesOnDevChain : public test_support::MatchedSlotDevChain {
 protected:
  void TearDown() override {
    if (mining_held) mine_again();
    if (node) rt.block_on(shutdown(node));
    node.reset();
    MatchedSlotDevChain::TearDown();
  }

  // The provider's node over the matched slot's database, its storage folder installed as saved.
  void open_node() {
    std::filesystem::create_directories(dir.path() / "storage");
    node = test_support::provider_node(deployment(), pool, dir.path() / "node", clock, dir.path() / "disk", &rt);
    rt.block_on(install_host(*node, config::ProviderConfig{dir.path() / "storage", 1 << 30}));
  }
  void import_wallet() {
    block_on(test_support::on_node::import_wallet(
        *node, {{"private_key", deployment().accounts.at(2).private_key}, {"password", "password 1"}}));
  }
  // The program stopped and started again on its data folder: its wallet is locked.
  void restart() {
    rt.block_on(shutdown(node));
    pool = block_on(db::open(dir.path() / "node.db"));
    open_node();
  }
  json command(std::string_view name, const json& req = nullptr) {
    return rt.block_on(test_support::on_node::command(*node, name, req));
  }
  // Moves the node's clock on by `step` until `reached` holds, each step leaving the node's tasks
  // a while to act on it; whether it was reached.
  bool advance_until(std::chrono::seconds step, const std::function<bool()>& reached, int steps = 60) {
    for (int i = 0; i < steps * 10; ++i) {
      if (reached()) return true;
      if (i % 10 == 9) clock->advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return reached();
  }
  // The check at `period` opens on chain now (its seed still to be drawn) and on the node's clock.
  void open_check(std::uint64_t period) {
    send(0, calldata("setCurrentPeriod(uint64)", {word(period)}));
    send(0, calldata("setPeriodSeed(uint64,bytes32)", {word(period), std::string(64, '0')}));
    clock_to(std::max(clock->now(), chain().latest_timestamp() + 1));
  }

  HostHandles host() { return *block_on(host_handles(*node)); }
  bool matching() { return block_on(host().offers->current_offer())->auto_match; }
  std::optional<std::string> setting(std::string_view key) {
    return block_on(db::kv_get(node->pool, std::string(key)));
  }
  // The task that keeps the offer's matching has nothing left to do.
  bool matching_kept() {
    return advance_until(std::chrono::seconds(1), [&] { return block_on(matching_settled(*node)); });
  }
  // The node's transactions of `kind` sent and not yet mined, as its outbox holds them.
  std::size_t unmined(std::string_view kind) {
    const auto hashes = block_on(pool.run(
        [](db::Connection& c, const std::string& k) {
          return c.query_all<std::string>("SELECT tx_hash FROM outbox WHERE kind = ? AND state = 'sent' AND tx_hash IS NOT NULL", k);
        },
        std::string(kind)));
    return static_cast<std::size_t>(std::count_if(hashes.begin(), hashes.end(), [&](const std::string& hash) {
      return chain().rpc("eth_getTransactionReceipt", json::array({hash})).is_null();
    }));
  }
  // Until the end of the test, transactions wait in the pool until the test mines them.
  void hold_mining() {
    chain().rpc("evm_setAutomine", json::array({false}));
    mining_held = true;
  }
  void mine_again() {
    chain().rpc("evm_setAutomine", json::array({true}));
    chain().mine();
    mining_held = false;
  }
  // Stops the node while the chain holds its transactions: whether the stop ended without them
  // being mined (they are mined once it did not, so that it ends).
  bool stops_before_mining() {
    auto stop = runtime::spawn_job(rt.executor(), shutdown(node));
    const bool ended = testing::eventually([&] { return stop.is_finished(); });
    if (!ended) mine_again();
    rt.block_on(stop.join());
    node.reset();
    return ended;
  }
  // A node with its wallet, storage folder and hosting on, and its offer posted with automatic
  // matching through the post_offer command.
  void hosting_with_an_offer() {
    open_node();
    import_wallet();
    host().offers->set_endpoint(R"({"id":"ab","addrs":[]})");
    rt.block_on(set_hosting_enabled(*node, true));
    command("post_offer", offer_request(true));
    ASSERT_TRUE(matching());
  }
  static json offer_request(bool auto_match, std::string price = "1000") {
    return {{"price", std::move(price)}, {"capacity_bytes", 1 << 20}, {"max_duration", 1000},
            {"tolerance_bps", 0},        {"auto_match", auto_match}};
  }

  // Started again with a relay list to signal through (so the WebRTC side is wanted), its hosting
  // resumed and its wallet unlocked.
  void restart_with_a_relay_list() {
    restart();
    node->relays.url = "http://127.0.0.1:9/relays.json";
    node->node_key = std::make_shared<const net::NodeKey>(net::NodeKey::generate());
    rt.block_on(resume_hosting_at_start(*node));
    block_on(test_support::on_node::unlock_wallet(*node, {{"password", "password 1"}}));
  }
  // GStreamer without webrtcbin: its plugins are looked for in an empty folder. GStreamer reads
  // this once, as it starts in the process; false when it started earlier with its plugins.
  bool without_webrtcbin() {
    const auto plugins = dir.path() / "no-plugins";
    std::filesystem::create_directories(plugins);
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", plugins.c_str(), 1);
    setenv("GST_PLUGIN_PATH_1_0", plugins.c_str(), 1);
    setenv("GST_REGISTRY_1_0", (dir.path() / "registry.bin").c_str(), 1);
    try {
      net::webrtc::make_gst_stack();
      return false;
    } catch (const NodeError&) {
      return true;
    }
  }

  runtime::Runtime rt{2};
  std::shared_ptr<NodeState> node;
  bool mining_held = false;
};

// GStreamer without webrtcbin; a process where it started earlier with its plugins skips the test.
TEST_F(HostingDutiesOnDevChain, WithoutWebRtcARestartedProviderKeepsProvingTheContractsItHolds) {
  if (!without_webrtcbin()) GTEST_SKIP() << "GStreamer started earlier in this process, with webrtcbin";
  match_a_slot(20);
  const auto held = *block_on(storage->find_shard(1, 0));
  ASSERT_TRUE(held.first_period);
  ASSERT_GE(held.checks, 2U);
  const std::uint64_t first = *held.first_period;

  // Hosting was on before the stop, and the first check opened while the node was down; the
  // node has a relay list to signal through.
  open_node();
  import_wallet();
  block_on(db::kv_set(node->pool, std::string(kHostingSetting), "1"));
  open_check(first);
  restart_with_a_relay_list();
  ASSERT_TRUE(advance_until(std::chrono::seconds(1), [&] { return !block_on(hosting_paused(*node)); }));

  // Two checks one step apart, each proven by the node's own proof task.
  EXPECT_TRUE(advance_until(std::chrono::seconds(5), [&] { return accepted_proofs() == 1; }))
      << "the check of period " << first << " was not proven";
  const std::uint64_t later = held.step * deployment().period_len;
  chain().increase_time(later);
  chain().mine();
  clock->advance(std::chrono::seconds(static_cast<std::int64_t>(later)));
  EXPECT_TRUE(advance_until(std::chrono::seconds(5), [&] { return accepted_proofs() == 2; }))
      << "the check of period " << first + held.step << " was not proven";

  // New shards stay out, and the hosting screen says why.
  EXPECT_FALSE(node->forwarder->intake_open());
  EXPECT_EQ(block_on(db::kv_get(node->pool, std::string(kHostingSetting))), "1") << "the user's choice stands";
  const auto alerts = command("get_host_state").at("alerts");
  ASSERT_EQ(alerts.size(), 1U) << alerts.dump();
  EXPECT_EQ(alerts.at(0).at("kind"), "webrtc_missing");
  EXPECT_EQ(alerts.at(0).at("message"), "Hosting cannot start: WebRTC: webrtcbin is not installed. " +
                                            std::string(kSignallingMissingText));
}

// GStreamer without webrtcbin, as above: the intake refuses every new shard, so an offer in
// automatic matching would only have its owners refused.
TEST_F(HostingDutiesOnDevChain, WithoutWebRtcTheOfferLeavesAutomaticMatchingAndSaysWhy) {
  if (!without_webrtcbin()) GTEST_SKIP() << "GStreamer started earlier in this process, with webrtcbin";
  // Matching while the node had no relay list, so no signalling to start.
  hosting_with_an_offer();
  // Started again with a relay list: the signalling task is due, and the stack refuses it.
  restart_with_a_relay_list();
  ASSERT_TRUE(advance_until(std::chrono::seconds(1), [&] { return !block_on(hosting_paused(*node)); }));
  EXPECT_FALSE(node->forwarder->intake_open());
  EXPECT_TRUE(advance_until(std::chrono::seconds(1), [&] { return !matching(); })) << "the offer still matches";
  const std::string why = "Hosting cannot start: WebRTC: webrtcbin is not installed. " + std::string(kAutoMatchNeedsWebRtcText);
  EXPECT_EQ(block_on(auto_match_refusal(*node, host())), why);
  EXPECT_EQ(command("set_auto_match", {{"enabled", true}}).at("tx_hash"), nullptr) << "kept for later, nothing sent";
  EXPECT_FALSE(matching()) << "the switch put the offer back into matching";
  EXPECT_EQ(command("get_host_state").at("auto_match_waits"), why);
}

TEST_F(HostingDutiesOnDevChain, AFolderChangeLeavesTheProofPassFreeWhileTheOfferChangeWaitsToBeMined) {
  match_a_slot(20);
  const auto held = *block_on(storage->find_shard(1, 0));
  ASSERT_TRUE(held.first_period);
  // The check's period begins on chain now, its seed drawn; on the node's clock it opens shortly.
  send(0, calldata("setCurrentPeriod(uint64)", {word(*held.first_period)}));
  send(0, calldata("setPeriodSeed(uint64,bytes32)", {word(*held.first_period), std::string(64, '7')}));
  const std::uint64_t opens = chain().latest_timestamp();
  clock_to(std::max(clock->now(), opens - 200));
  open_node();
  import_wallet();
  rt.block_on(set_hosting_enabled(*node, true));
  ASSERT_TRUE(matching());

  // The offer's change is sent and stays unmined while the folder goes away and comes back.
  hold_mining();
  const auto folder = host().storage->storage_dir();
  std::filesystem::rename(folder, folder.parent_path() / "moved");
  ASSERT_TRUE(advance_until(std::chrono::seconds(5), [&] { return unmined("post_offer") == 1; }))
      << "the folder's loss did not take the offer out of matching";
  std::filesystem::rename(folder.parent_path() / "moved", folder);
  clock_to(opens + 1);
  EXPECT_TRUE(advance_until(std::chrono::seconds(5), [&] { return unmined("submit_proof") == 1; }))
      << "no proof was sent while the offer's change waited to be mined";

  mine_again();
  EXPECT_TRUE(advance_until(std::chrono::seconds(5), [&] { return accepted_proofs() == 1; }));
  EXPECT_TRUE(matching_kept());
  EXPECT_TRUE(matching()) << "given back with the folder";
}

TEST_F(HostingDutiesOnDevChain, AnOffTheUserSaysWhileHostingIsOffHoldsWhenHostingIsOnAgain) {
  struct Case {
    const char* name;
    std::function<void()> word;
  };
  const std::vector<Case> cases = {
      {"the switch", [this] { command("set_auto_match", {{"enabled", false}}); }},
      {"a refused posting after the switch",
       [this] {
         command("set_auto_match", {{"enabled", false}});
         const auto refused = test_support::error_of(
             test_support::on_node::command(*node, "post_offer", offer_request(true, "one thousand")));
         EXPECT_EQ(refused.kind(), NodeError::Kind::InvalidInput) << refused.text();
       }},
  };
  hosting_with_an_offer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Postings are seconds apart: each one its own transaction.
    clock->advance(std::chrono::seconds(5));
    rt.block_on(set_hosting_enabled(*node, true));
    command("post_offer", offer_request(true));
    ASSERT_TRUE(matching_kept());
    ASSERT_TRUE(matching());

    clock->advance(std::chrono::seconds(5));
    rt.block_on(set_hosting_enabled(*node, false));
    ASSERT_TRUE(matching_kept());
    EXPECT_FALSE(matching());
    EXPECT_EQ(setting(kAutoMatchPausedSetting), "1") << "held back by the switch";

    clock->advance(std::chrono::seconds(5));
    c.word();
    EXPECT_FALSE(matching());
    clock->advance(std::chrono::seconds(5));
    rt.block_on(set_hosting_enabled(*node, true));
    ASSERT_TRUE(matching_kept());
    EXPECT_FALSE(matching()) << "the user's off holds";
  }
}

// The window's offer form shows the chain's matching: an offer updated while hosting is off
// posts the "off" the switch holds it to, which is not the user's; an "off" posted while the offer
// may match, or an "on" posted while it may not, is.
TEST_F(HostingDutiesOnDevChain, APostingsFlagIsTheUsersWordUnlessItIsTheOffHostingHeldItTo) {
  struct Case {
    const char* name;
    bool posted_with_hosting_on;
    bool posted;
    bool matching_after;
  };
  const std::vector<Case> cases = {
      {"off posted while hosting holds the offer out", false, false, true},
      {"off posted with hosting on", true, false, false},
      {"on posted while hosting holds the offer out, after an off", false, true, true},
  };
  hosting_with_an_offer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Postings are seconds apart: each one its own transaction.
    clock->advance(std::chrono::seconds(5));
    if (c.posted_with_hosting_on) command("post_offer", offer_request(c.posted));
    clock->advance(std::chrono::seconds(5));
    rt.block_on(set_hosting_enabled(*node, false));
    ASSERT_TRUE(matching_kept());
    EXPECT_FALSE(matching());

    clock->advance(std::chrono::seconds(5));
    if (!c.posted_with_hosting_on) command("post_offer", offer_request(c.posted));
    EXPECT_FALSE(matching()) << "held back while hosting is off";
    clock->advance(std::chrono::seconds(5));
    rt.block_on(set_hosting_enabled(*node, true));
    ASSERT_TRUE(matching_kept());
    EXPECT_EQ(matching(), c.matching_after);
  }
}

// The leave of automatic matching waits for its receipt; the node's stop waits for neither.
TEST_F(HostingDutiesOnDevChain, TheStopEndsAMatchingChangeThatWaitsToBeMined) {
  hosting_with_an_offer();
  hold_mining();
  rt.block_on(set_hosting_enabled(*node, false));
  ASSERT_TRUE(advance_until(std::chrono::seconds(1), [&] { return unmined("post_offer") == 1; }))
      << "the leave was not sent";
  EXPECT_TRUE(stops_before_mining()) << "the stop waited for the leave to be mined";
}

// The offers task's round, which posts the offer again when the node's address moved, takes the
// offer's writes only when they are free: behind a leave that waits for its receipt it looks again
// at a later round, and the stop waits for neither.
TEST_F(HostingDutiesOnDevChain, TheOffersTaskWaitsBehindNoMatchingChangeThatWaitsToBeMinedNorHoldsUpTheStop) {
  logging::Capture log;
  hosting_with_an_offer();
  hold_mining();
  rt.block_on(set_hosting_enabled(*node, false));
  ASSERT_TRUE(advance_until(std::chrono::seconds(1), [&] { return unmined("post_offer") == 1; }))
      << "the leave was not sent";
  host().offers->set_endpoint(R"({"id":"aa","addrs":[{"Relay":"https://moved.example/"}]})");
  const auto looked_later = [&] { return log.find("chào giá đang được ghi, xem lại địa chỉ sau").size() >= 2; };
  EXPECT_TRUE(advance_until(std::chrono::seconds(5), looked_later)) << "the round waits behind the leave";
  EXPECT_TRUE(stops_before_mining()) << "the stop waited for the leave or for the offers task's post";
}

// The storage folder removed while the wallet is locked: hosting goes off and the offer's leave of
// automatic matching is owed, but there is no folder left to reach the offer through once the
// wallet unlocks. The leave stays owed, and the folder chosen next makes it.
TEST_F(HostingDutiesOnDevChain, ALeaveOwedWhileNoStorageFolderIsSetIsMadeWithTheNextFolder) {
  hosting_with_an_offer();
  restart();
  command("remove_storage_location");
  block_on(test_support::on_node::unlock_wallet(*node, {{"password", "password 1"}}));
  ASSERT_TRUE(matching_kept());
  EXPECT_EQ(setting(kAutoMatchOwedSetting), "1") << "the leave is forgotten";

  command("set_storage_location", {{"path", (dir.path() / "disk").string()}, {"allocated_bytes", 1 << 19}});
  ASSERT_TRUE(matching_kept());
  EXPECT_FALSE(matching()) << "hosting is off, and the offer still matches";
  EXPECT_EQ(setting(kAutoMatchOwedSetting), "0");
}

TEST_F(HostingDutiesOnDevChain, OffThenOnBeforeTheChainMinesTheLeaveEndsWithTheOfferMatching) {
  hosting_with_an_offer();
  hold_mining();
  auto off = runtime::spawn_job(rt.executor(), set_hosting_enabled(*node, false));
  ASSERT_TRUE(advance_until(std::chrono::seconds(1), [&] { return unmined("post_offer") == 1; }))
      << "the leave was not sent";
  clock->advance(std::chrono::seconds(5));
  auto on = runtime::spawn_job(rt.executor(), set_hosting_enabled(*node, true));
  mine_again();
  rt.block_on(off.join());
  rt.block_on(on.join());
  ASSERT_TRUE(matching_kept());
  EXPECT_TRUE(matching()) << "hosting is on, and the user never said off";
  EXPECT_EQ(setting(kHostingSetting), "1");
}

}  // namespace
}  // namespace vortan::app
