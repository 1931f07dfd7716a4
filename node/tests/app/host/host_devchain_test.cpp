// The hosting commands and views on the dev chain, through the node's command table over a real
// database file: the offer preview and its gas, posting, switching and withdrawing the offer, the
// host state and the contract rows over a seeded mirror. The disk list is a fixed one whose "disk" is
// the test's folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host_commands.hpp"
#include "app/host/views.hpp"
#include "app/hosting.hpp"
#include "app/start.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/chain_sync/adapters/chain.hpp"
#include "features/chain_sync/service.hpp"
#include "features/offers/service.hpp"
#include "features/proofs/adapters/chain.hpp"
#include "features/proofs/prover.hpp"
#include "features/proofs/repo.hpp"
#include "features/proofs/service.hpp"
#include "store/db/db.hpp"
#include "store/db/settings.hpp"
#include "support/calldata.hpp"
#include "support/dev_chain.hpp"
#include "support/error_of.hpp"
#include "support/holding_rpc_proxy.hpp"
#include "support/matched_slot.hpp"
#include "support/node_commands.hpp"
#include "support/provider_node.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::host {
namespace {

using nlohmann::json;
using runtime::block_on;

constexpr std::uint64_t kFree = test_support::kProviderDiskFree;

using test_support::provider_node;

using host_commands::import_key;
using host_commands::refusal;
using host_commands::run;
// An offer write's answer: the outcome's keys with the offer's own.
void expect_offer_outcome(const json& outcome) { test_support::expect_view_keys(outcome, "OfferTxOutcome"); }

class HostOnDevChain : public test_support::DevChainTest {
 protected:
  void SetUp() override {
    DevChainTest::SetUp();
    clock = std::make_shared<runtime::VirtualClock>(chain().latest_timestamp(), runtime::VirtualClock::Mode::Manual);
    node = provider_node(deployment(), block_on(db::open(dir.path() / "node.db")), dir.path(), clock, disk);
  }
  std::string gas_price() const {
    return chain::amount_text(chain::U256(chain().rpc("eth_gasPrice").get<std::string>()));
  }
  json preview(const std::string& price, std::uint64_t max_duration, std::uint32_t tolerance) {
    return run(*node, "preview_offer", {{"price", price}, {"capacity_bytes", 1'000'000'000'000ULL},
                                        {"max_duration", max_duration}, {"tolerance_bps", tolerance}});
  }
  json offer_req(std::uint64_t capacity) const {
    return {{"price", "1000"}, {"capacity_bytes", capacity}, {"max_duration", 8640}, {"tolerance_bps", 2500},
            {"auto_match", true}};
  }
  void choose() { run(*node, "set_storage_location", {{"path", disk.string()}, {"allocated_bytes", kFree}}); }
  void sync_mirror() {
    const auto source = features::chain_sync::make_event_source(node->chain);
    block_on(features::chain_sync::apply_round(*node->chain_sync, *source));
  }
  std::string provider() const { return deployment().accounts.at(2).address; }
  // A provider with its wallet and storage folder, 10 s into a period at least 100 periods after
  // genesis: that period.
  std::uint64_t provider_in_a_later_period() {
    import_key(*node, deployment().accounts.at(2).private_key);
    choose();
    const std::uint64_t genesis = deployment().genesis;
    const std::uint64_t p = std::max<std::uint64_t>(100, (clock->now() - genesis) / 300 + 1);
    clock->advance(std::chrono::seconds(genesis + p * 300 + 10 - clock->now()));
    return p;
  }
  // The host-side services after the offer is posted, with an address to advertise.
  HostHandles post_with_address() {
    const auto host = *block_on(host_handles(*node));
    host.offers->set_endpoint(R"({"id":"ab","addrs":[]})");
    run(*node, "post_offer", offer_req(kFree));
    return host;
  }
  static bool matching(const HostHandles& host) { return block_on(host.offers->current_offer())->auto_match; }
  // Proof passes seconds apart until the offer's matching is `expected` (the task that keeps it
  // acts on what a pass found); whether it came to be. The node's tasks run on a runtime.
  bool settles_to(const HostHandles& host, bool expected) {
    for (int i = 0; i < 100 && matching(host) != expected; ++i) {
      clock->advance(std::chrono::seconds(5));
      block_on(host.proofs->run_round());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return matching(host) == expected;
  }
  // The storage folder moved away (or back), then a proof pass.
  void move_folder(const HostHandles& host, bool away) {
    const auto folder = host.storage->storage_dir();
    const auto moved = folder.parent_path() / "moved";
    std::filesystem::rename(away ? folder : moved, away ? moved : folder);
    clock->advance(std::chrono::seconds(5));  // passes are seconds apart, and so are the offer's postings
    block_on(host.proofs->run_round());
  }

  testing::TempDir dir;
  std::filesystem::path disk = dir.path() / "disk";
  std::shared_ptr<runtime::VirtualClock> clock;
  std::shared_ptr<NodeState> node;
};

TEST_F(HostOnDevChain, ThePreviewShowsTheTermsAndTheFee) {
  // Periods of 300 s: a step of 864 periods, 10 checks of 100 each, 75 of them the base pay.
  struct Case {
    std::string price;
    std::uint64_t max_duration;
    std::uint32_t tolerance;
    json expected;
  };
  const std::vector<Case> cases = {
      {"1000", 8640, 2500, {{"floor_price", "750"}, {"collateral", "1000"}, {"revenue_min", "750"},
                            {"revenue_max", "1500"}}},
      {" +1000 ", 5, 0, {{"floor_price", "1000"}, {"collateral", "5"}, {"revenue_min", "0"}, {"revenue_max", "15"}}},
      {"1000", 0, 10000, {{"floor_price", "0"}, {"collateral", "0"}, {"revenue_min", "0"}, {"revenue_max", "0"}}},
  };
  const chain::U256 price_of_gas(gas_price());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price + " " + std::to_string(c.max_duration));
    auto answer = preview(c.price, c.max_duration, c.tolerance);
    test_support::expect_view_keys(answer, "OfferPreview");
    EXPECT_EQ(answer.at("est_gas"), chain::amount_text(price_of_gas * 150000)) << "no wallet: the usual gas";
    answer.erase("est_gas");
    EXPECT_EQ(answer, c.expected);
  }
  EXPECT_EQ(refusal(*node, "preview_offer", {{"price", "-1"}, {"capacity_bytes", 1}, {"max_duration", 1},
                                             {"tolerance_bps", 0}})
                .text(),
            "Invalid price.");

  // With a wallet the endpoint estimates the post.
  import_key(*node, deployment().accounts.at(2).private_key);
  const chain::U256 fee(preview("1000", 8640, 2500).at("est_gas").get<std::string>());
  EXPECT_EQ(fee % price_of_gas, 0);
  EXPECT_NE(fee, price_of_gas * 150000);
  EXPECT_GT(fee, price_of_gas * 21000);
}

TEST_F(HostOnDevChain, PostingSwitchingAndWithdrawingTheOffer) {
  import_key(*node, deployment().accounts.at(2).private_key);
  choose();
  block_on(db::kv_set(node->pool, std::string(kHostingSetting), "1"));  // hosting on: a posting matches as asked
  const auto host = *block_on(host_handles(*node));
  EXPECT_EQ(refusal(*node, "post_offer", offer_req(kFree + 1)).text(), "The node's network is not ready yet.")
      << "before the free-space check";
  host.offers->set_endpoint(R"({"id":"ab","addrs":[]})");
  EXPECT_EQ(refusal(*node, "post_offer", offer_req(kFree + 1)).text(),
            "The offered capacity (1048577 bytes) is larger than the free storage (1048576 bytes).");

  clock->advance(std::chrono::seconds(1000));  // the mirror's posting time will differ from the clock's
  const auto posted = run(*node, "post_offer", offer_req(kFree));
  expect_offer_outcome(posted);
  EXPECT_EQ(posted.at("offer"), (json{{"provider", provider()}, {"price", "1000"}, {"capacity_bytes", kFree},
                                      {"max_duration", 8640}, {"tolerance_bps", 2500}, {"auto_match", true},
                                      {"posted_at", clock->now()}, {"used_bytes", 0}}))
      << "not mirrored yet: posted now";
  EXPECT_NE(posted.at("gas_paid"), "0");

  sync_mirror();
  const auto mirrored = block_on(node->chain_sync->get_offer(provider()));
  ASSERT_TRUE(mirrored);
  clock->advance(std::chrono::seconds(50));
  EXPECT_EQ(block_on(offer_view(*node)).at("posted_at"), mirrored->posted_at) << "the mirror's posting time";

  const auto switched = run(*node, "set_auto_match", {{"enabled", false}});
  expect_offer_outcome(switched);
  EXPECT_EQ(switched.at("offer").at("auto_match"), false);
  EXPECT_NE(switched.at("tx_hash"), posted.at("tx_hash"));

  const auto withdrawn = run(*node, "withdraw_offer");
  test_support::expect_view_keys(withdrawn, "TxOutcome");
  EXPECT_EQ(run(*node, "withdraw_offer").at("tx_hash"), withdrawn.at("tx_hash")) << "the same second: one write";
  EXPECT_EQ(block_on(offer_view(*node)), nullptr);
  const auto none = refusal(*node, "set_auto_match", {{"enabled", true}});
  EXPECT_EQ(none.kind(), NodeError::Kind::NotFound);
  EXPECT_EQ(none.text(), "No offer has been posted yet.");
}

// A shard came in after the offer was posted for all the free storage: a new price re-posts the
// capacity that stands, byte for byte, while a larger one is still held to the free storage.
TEST_F(HostOnDevChain, AnUpdateOfThePriceAloneKeepsTheCapacityThatStands) {
  import_key(*node, deployment().accounts.at(2).private_key);
  choose();
  const auto host = post_with_address();
  block_on(node->pool.run([&](db::Connection& c) {
    c.execute("INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at, "
              "price, duration, per_check, collateral, updated_at, step, checks, first_period) VALUES (42, 3, ?, ?, 1, "
              "4096, ?, 'matched', 1, '1000', 30, '10', '900', 1, 10, 3, 1)",
              "0x1111111111111111111111111111111111111111", "0x" + std::string(64, 'a'),
              (disk / "vortan-storage" / "42").string());
  }));
  clock->advance(std::chrono::seconds(5));
  json repriced = offer_req(kFree);
  repriced["price"] = "2000";
  const auto posted = run(*node, "post_offer", repriced);
  EXPECT_EQ(posted.at("offer").at("price"), "2000");
  EXPECT_EQ(posted.at("offer").at("capacity_bytes"), kFree) << "the capacity as it stood";
  EXPECT_EQ(block_on(host.offers->current_offer())->capacity_bytes, kFree);
  EXPECT_EQ(refusal(*node, "post_offer", offer_req(kFree + 1)).text(),
            "The offered capacity (" + std::to_string(kFree + 1) + " bytes) is larger than the free storage (" +
                std::to_string(kFree - 4096) + " bytes).");
  json smaller = offer_req(kFree - 1);
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(run(*node, "post_offer", smaller).at("offer").at("capacity_bytes"), kFree - 1)
      << "less than stands, more than is free";
}

// The folder's allocation cut below the offer that stands: the offer on chain comes down to the
// room left, and an update cannot post the old capacity again.
TEST_F(HostOnDevChain, ASmallerAllocationLowersTheOfferThatStands) {
  import_key(*node, deployment().accounts.at(2).private_key);
  choose();
  const auto host = post_with_address();
  const auto posted = *block_on(host.offers->current_offer());
  ASSERT_EQ(posted.capacity_bytes, kFree);
  clock->advance(std::chrono::seconds(5));
  const std::uint64_t smaller = kFree / 2;
  run(*node, "set_storage_location", {{"path", disk.string()}, {"allocated_bytes", smaller}});
  const auto standing = block_on(host.offers->current_offer());
  ASSERT_TRUE(standing);
  EXPECT_EQ(standing->capacity_bytes, smaller) << "the offer at the room the folder has left";
  EXPECT_EQ(standing->price, posted.price) << "its other terms as they stood";
  EXPECT_EQ(standing->auto_match, posted.auto_match);
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(refusal(*node, "post_offer", offer_req(kFree)).text(),
            "The offered capacity (" + std::to_string(kFree) + " bytes) is larger than the free storage (" +
                std::to_string(smaller) + " bytes).");
  clock->advance(std::chrono::seconds(5));
  run(*node, "set_storage_location", {{"path", disk.string()}, {"allocated_bytes", kFree}});
  EXPECT_EQ(block_on(host.offers->current_offer())->capacity_bytes, smaller) << "a larger allocation leaves it";
}

// Out of matching and back within the second of the posting (the clock stands still): each change
// is written, none taken for the posting of the same terms before it.
TEST_F(HostOnDevChain, OffAndOnAgainWithinTheSecondOfThePostingPutsTheOfferBackIntoMatching) {
  import_key(*node, deployment().accounts.at(2).private_key);
  choose();
  block_on(db::kv_set(node->pool, std::string(kHostingSetting), "1"));
  const auto host = post_with_address();
  ASSERT_TRUE(matching(host));
  const auto off = run(*node, "set_auto_match", {{"enabled", false}});
  EXPECT_FALSE(matching(host));
  const auto on = run(*node, "set_auto_match", {{"enabled", true}});
  EXPECT_NE(on.at("tx_hash"), off.at("tx_hash"));
  EXPECT_TRUE(matching(host)) << "back into matching";
  run(*node, "set_auto_match", {{"enabled", false}});
  EXPECT_FALSE(matching(host)) << "out again";
}

// Withdrawn, posted and withdrawn again within one second (the clock stands still): the second
// withdrawal is written, not taken for the first, and the offer ends withdrawn. Two withdrawals with
// nothing posted between them are still one write.
TEST_F(HostOnDevChain, AWithdrawalAfterARepostingWithinTheSecondIsWrittenAgain) {
  import_key(*node, deployment().accounts.at(2).private_key);
  choose();
  block_on(db::kv_set(node->pool, std::string(kHostingSetting), "1"));
  post_with_address();
  const auto first = run(*node, "withdraw_offer");
  ASSERT_EQ(block_on(offer_view(*node)), nullptr);
  run(*node, "post_offer", offer_req(kFree));
  ASSERT_NE(block_on(offer_view(*node)), nullptr);
  const auto second = run(*node, "withdraw_offer");
  EXPECT_NE(second.at("tx_hash"), first.at("tx_hash"));
  EXPECT_EQ(block_on(offer_view(*node)), nullptr) << "the offer is withdrawn as the answer says";
  EXPECT_EQ(run(*node, "withdraw_offer").at("tx_hash"), second.at("tx_hash")) << "nothing posted since: one write";
}

// The program started again within the second of its last post (a crash and a restart): the
// first post after it is written, not taken for the last one before it. What the earlier run left
// is its row, the first post of that program.
TEST_F(HostOnDevChain, APostAfterARestartWithinTheSecondOfTheLastOneIsWrittenAgain) {
  import_key(*node, deployment().accounts.at(2).private_key);
  choose();
  block_on(db::kv_set(node->pool, std::string(kHostingSetting), "1"));
  const auto host = *block_on(host_handles(*node));
  host.offers->set_endpoint(R"({"id":"ab","addrs":[]})");
  const features::offers::OfferInput terms{1000, kFree, 8640, 2500, true};
  const std::string earlier =
      features::offers::service::post_offer_key(clock->now(), 0, terms, *host.offers->endpoint());
  block_on(node->pool.run(
      [](db::Connection& c, const std::string& key) {
        c.execute("INSERT INTO outbox (business_key, kind, payload, state, tx_hash, created_at, updated_at) "
                  "VALUES (?, 'post_offer', '0x', 'confirmed', '0x01', 1, 1)",
                  key);
      },
      earlier));

  const auto posted = run(*node, "post_offer", offer_req(kFree));
  EXPECT_NE(posted.at("tx_hash"), "0x01") << "a write of its own";
  EXPECT_NE(block_on(offer_view(*node)), nullptr) << "the offer is on the market as the answer says";
}

TEST_F(HostOnDevChain, AFolderThatWentAwayTakesTheOfferOutOfMatchingUntilItIsBack) {
  // Every shard would be refused: no new order may be matched to this provider meanwhile.
  runtime::Runtime rt{2};
  node.reset();
  node = provider_node(deployment(), block_on(db::open(dir.path() / "node.db")), dir.path(), clock, disk, &rt);
  import_key(*node, deployment().accounts.at(2).private_key);
  choose();
  block_on(db::kv_set(node->pool, std::string(kHostingSetting), "1"));
  const auto host = post_with_address();
  ASSERT_TRUE(matching(host));

  const auto changes = node->change_counter.load();
  move_folder(host, true);
  EXPECT_GT(node->change_counter.load(), changes) << "the window hears of it at once";
  EXPECT_TRUE(settles_to(host, false)) << "out of automatic matching once the proof pass found it";
  block_on(host.proofs->run_round());
  EXPECT_FALSE(matching(host));

  move_folder(host, false);
  EXPECT_TRUE(settles_to(host, true)) << "given back with the folder, hosting being on";
  rt.block_on(shutdown(node));
  node.reset();
}

TEST_F(HostOnDevChain, WhileTheFolderCannotBeUsedNoPostingSwitchOrHostingOnPutsTheOfferBackIntoMatching) {
  // Every shard would be refused while the folder is gone: no way of the user's may match the offer.
  runtime::Runtime rt{2};
  node.reset();
  node = provider_node(deployment(), block_on(db::open(dir.path() / "node.db")), dir.path(), clock, disk, &rt);
  import_key(*node, deployment().accounts.at(2).private_key);
  choose();
  run(*node, "set_hosting_enabled", {{"enabled", true}});
  const auto host = post_with_address();
  // The proof task's own passes run beside the test's: either may be the one that sees the change.
  const auto settled = [&](bool expected) { return settles_to(host, expected); };
  ASSERT_TRUE(matching(host));
  move_folder(host, true);
  ASSERT_TRUE(settled(false));

  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(run(*node, "set_auto_match", {{"enabled", true}}).at("tx_hash"), nullptr) << "kept, nothing sent";
  EXPECT_EQ(run(*node, "get_host_state").at("auto_match_waits"),
            "The storage folder " + host.storage->storage_dir().string() +
                " is missing (No such file or directory). Your offer stays out of automatic matching until the node "
                "can use the folder again: put it back where it was, or reconnect its disk, and the offer is matched "
                "again by itself.");
  EXPECT_FALSE(matching(host)) << "the switch";

  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(run(*node, "post_offer", offer_req(kFree)).at("offer").at("auto_match"), false);
  EXPECT_FALSE(matching(host)) << "a posting that asks for matching";

  clock->advance(std::chrono::seconds(5));
  run(*node, "set_hosting_enabled", {{"enabled", false}});
  clock->advance(std::chrono::seconds(5));
  run(*node, "set_hosting_enabled", {{"enabled", true}});
  EXPECT_FALSE(matching(host)) << "hosting switched on again";

  move_folder(host, false);
  EXPECT_TRUE(settled(true)) << "given back with the folder, as was asked";
  rt.block_on(shutdown(node));
  node.reset();
}

TEST_F(HostOnDevChain, WithHostingOffNeitherAPostingNorTheSwitchPutsTheOfferBackIntoMatching) {
  // The intake refuses every shard while hosting is off: an order matched to this offer would wait.
  import_key(*node, deployment().accounts.at(2).private_key);
  choose();
  const auto host = *block_on(host_handles(*node));
  host.offers->set_endpoint(R"({"id":"ab","addrs":[]})");
  auto matching = [&] { return block_on(host.offers->current_offer())->auto_match; };
  auto kept = [&] { return block_on(db::kv_get(node->pool, std::string(kAutoMatchPausedSetting))); };

  const auto posted = run(*node, "post_offer", offer_req(kFree));
  EXPECT_EQ(posted.at("offer").at("auto_match"), false);
  EXPECT_FALSE(matching());
  EXPECT_EQ(kept(), "1") << "what was asked comes back when hosting is on";

  // The user's choice stays theirs while hosting is off: the host state tells it and why it waits,
  // and the switch sets it either way without sending anything.
  const auto wish = [&] {
    const auto state = run(*node, "get_host_state");
    return std::make_pair(state.at("auto_match_wanted"), state.at("auto_match_waits"));
  };
  EXPECT_EQ(wish(), std::make_pair(json(true), json(kAutoMatchNeedsHostingText)));
  clock->advance(std::chrono::seconds(5));
  const auto offered = run(*node, "set_auto_match", {{"enabled", false}});
  EXPECT_EQ(offered.at("tx_hash"), nullptr) << "the chain holds the offer out of matching already";
  EXPECT_EQ(offered.at("offer").at("auto_match"), false);
  EXPECT_EQ(kept(), "0");
  EXPECT_EQ(wish(), std::make_pair(json(false), json(nullptr)));
  const auto asked = run(*node, "set_auto_match", {{"enabled", true}});
  EXPECT_EQ(asked.at("tx_hash"), nullptr);
  EXPECT_FALSE(matching());
  EXPECT_EQ(kept(), "1") << "what was asked comes back when hosting is on";
  EXPECT_EQ(wish(), std::make_pair(json(true), json(kAutoMatchNeedsHostingText)));

  // Hosting on: the posting carries what it asks.
  block_on(db::kv_set(node->pool, std::string(kHostingSetting), "1"));
  block_on(db::kv_set(node->pool, std::string(kAutoMatchPausedSetting), "0"));
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(run(*node, "post_offer", offer_req(kFree)).at("offer").at("auto_match"), true);
  EXPECT_TRUE(matching());
  EXPECT_EQ(kept(), "0");
  // The status tells the window the offer's matching as the mirror of the chain holds it.
  sync_mirror();
  EXPECT_EQ(run(*node, "get_status").at("offer_auto_match"), true);
  clock->advance(std::chrono::seconds(5));
  run(*node, "set_auto_match", {{"enabled", false}});
  sync_mirror();
  EXPECT_EQ(run(*node, "get_status").at("offer_auto_match"), false);
}

TEST_F(HostOnDevChain, TheHostStateAndTheContractRowsOverASeededMirror) {
  EXPECT_EQ(run(*node, "list_host_contracts"), json::array()) << "no storage folder";
  import_key(*node, deployment().accounts.at(2).private_key);
  choose();
  const std::uint64_t genesis = deployment().genesis;
  // 10 s into a period p of 300 s that lies ahead of the chain's time.
  const std::uint64_t p = std::max<std::uint64_t>(100, (clock->now() - genesis) / 300 + 1);
  clock->advance(std::chrono::seconds(genesis + p * 300 + 10 - clock->now()));
  const std::string previous = std::to_string(p - 1);
  const std::string me = provider();
  const std::string other = deployment().accounts.at(3).address;
  const std::string owner = "0x1111111111111111111111111111111111111111";
  const auto folder = (disk / "vortan-storage").string();
  block_on(node->pool.run([&](db::Connection& c) {
    // Payments: to this provider (one a speed reward, one with a "+"), one whose kind is text, one
    // whose amount is a number, one where this node is only the owner, one of another provider.
    const std::vector<std::tuple<std::string, std::string, std::string>> events = {
        {owner, me, R"({"amount":"100","kind":1})"},     {owner, me, R"({"amount":"+5","kind":0})"},
        {owner, me, R"({"amount":"7","kind":"1"})"},     {owner, me, R"({"amount":9,"kind":1})"},
        {me, other, R"({"amount":"1000","kind":0})"},    {owner, other, R"({"amount":"2000","kind":1})"},
        {owner, me, "not json"},
    };
    std::int64_t block = 1;
    for (const auto& [from, to, data] : events) {
      c.execute("INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) "
                "VALUES (?, 0, '0x01', 'PaymentReleased', 1, ?, ?, ?, 1)",
                block++, from, to, data);
    }
    // A matched contract from period p - 10 (three checks of step 10) and one still matching.
    for (const auto& [order, state, collateral] :
         std::vector<std::tuple<std::int64_t, std::string, std::string>>{{41, "matching", "50"}, {42, "matched", "900"}}) {
      c.execute("INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at, "
                "price, duration, per_check, collateral, updated_at, step, checks, first_period) VALUES (?, 3, ?, ?, 1, "
                "4096, ?, ?, ?, '1000', 30, '10', ?, 1, 10, 3, ?)",
                order, owner, "0x" + std::string(64, 'a'), folder + "/" + std::to_string(order), state, order,
                collateral, static_cast<std::int64_t>(p - 10));
    }
  }));
  block_on(node->pool.run([&](db::Connection& c) {
    namespace proofs = features::proofs;
    proofs::repo::set_state(c, owner, p - 1, 1, proofs::ProofState::Failed, std::nullopt, std::nullopt,
                            std::string("The prover is not available."), 500);
    // The accepted proof is of the owner's other checks (step 2): one of the failed checks' own step
    // would take the failure's alert away.
    proofs::repo::set_state(c, owner, p, 2, proofs::ProofState::Accepted, std::nullopt, std::nullopt, std::nullopt, 600);
  }));

  const auto state = run(*node, "get_host_state");
  test_support::expect_view_keys(state, "HostState");
  EXPECT_EQ(state.dump(),
            R"({"alerts":[{"at":500,"deadline":null,"id":"proof_missed:)" + owner + ":" + previous +
                R"(:1","kind":"proof_missed","message":"The prover is not available.","order_id":null,"owner":")" +
                owner + R"(","period":)" + previous +
                R"(,"severity":"critical","step":1}],"auto_match_waits":null,"auto_match_wanted":null,)"
                R"("blockers":[],"collateral_locked":"900",)"
                R"("earned_total":"112","enabled":false,"last_proof":{"at":600,"ok":true,"period":)" +
                std::to_string(p) + R"(,"sent":true,"step":2},)"
                R"("offer":null,"paused":null,"speed_reward_total":"100","storage":{"allocated_bytes":1048576,)"
                R"("disk_free_bytes":1048576,"path":")" +
                folder + R"(","used_bytes":8192}})");

  const auto rows = run(*node, "list_host_contracts");
  ASSERT_EQ(rows.size(), 2U);
  for (const auto& row : rows) test_support::expect_view_keys(row, "HostContractRow");
  EXPECT_EQ(rows.at(0).at("order_id"), "42") << "newest first";
  EXPECT_EQ(rows.at(0).at("started_at"), genesis + (p - 10) * 300);
  EXPECT_EQ(rows.at(0).at("expires_at"), genesis + (p + 20) * 300);
  EXPECT_EQ(rows.at(0).at("status"), "active");
  EXPECT_EQ(rows.at(1).at("order_id"), "41");
  EXPECT_EQ(block_on(proof_alert_entries(*node)).at(0).first, "proof_missed:" + owner + ":" + previous + ":1");
}

TEST_F(HostOnDevChain, EachRowEarnsWhatTheChainPaidItAndAMissWhileLockedIsTold) {
  const std::uint64_t p = provider_in_a_later_period();
  const std::string me = provider();
  const std::string other = deployment().accounts.at(3).address;
  const std::string owner = "0x1111111111111111111111111111111111111111";
  const auto folder = (disk / "vortan-storage").string();
  const auto missed = static_cast<std::int64_t>(p - 10);
  block_on(node->pool.run([&](db::Connection& c) {
    // Checks at p - 10, p and p + 10 of two orders of one owner, slot 3 of each.
    for (const std::int64_t order : {42, 43}) {
      c.execute("INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at, "
                "price, duration, per_check, collateral, updated_at, step, checks, first_period) VALUES (?, 3, ?, ?, 1, "
                "4096, ?, 'matched', 1, '1000', 30, '1000', '900', 1, 10, 3, ?)",
                order, owner, "0x" + std::string(64, 'a'), folder + "/" + std::to_string(order), missed);
    }
    const std::vector<std::tuple<std::int64_t, std::string, std::string, std::string>> events = {
        {42, "PaymentReleased", me, R"({"amount":"100","kind":0,"period":0,"slot":3})"},
        {42, "PaymentReleased", me, R"({"amount":"30","kind":1,"period":0,"slot":3})"},
        {43, "PaymentReleased", me, R"({"amount":"70","kind":0,"period":0,"slot":3})"},
        {42, "PaymentReleased", me, R"({"amount":"5","kind":0,"period":0,"slot":9})"},    // a slot held by another
        {42, "PaymentReleased", other, R"({"amount":"1000","kind":1,"period":0,"slot":3})"},
        // The wallet stayed locked through the check at p - 10: the market counted it on both slots.
        {42, "Slashed", me, R"({"cause":0,"miss_number":1,"period":)" + std::to_string(missed) + R"(,"slot":3})"},
        {43, "Slashed", me, R"({"cause":0,"miss_number":1,"period":)" + std::to_string(missed) + R"(,"slot":3})"},
    };
    std::int64_t block = 1;
    for (const auto& [order, name, to, data] : events) {
      c.execute("INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) "
                "VALUES (?, 0, '0x01', ?, ?, ?, ?, ?, 12345)",
                block++, name, order, owner, to, data);
    }
    // The owner opened a retrieval check against order 43.
    c.execute("INSERT INTO retrieval_challenges (challenge_id, order_id, slot, role, leaf_start, leaf_count, deadline, "
              "state, updated_at) VALUES (17, 43, 3, 'provider', 0, 1, 99999, 'open', 4444)");
  }));
  block_on(node->pool.run([&](db::Connection& c) {
    features::proofs::repo::set_state(c, owner, p - 20, 10, features::proofs::ProofState::Accepted, std::nullopt,
                                      std::nullopt, std::nullopt, 600);
  }));

  const auto rows = run(*node, "list_host_contracts");
  ASSERT_EQ(rows.size(), 2U);
  std::map<std::string, std::pair<std::string, std::string>> paid;
  for (const auto& row : rows) paid[row.at("order_id")] = {row.at("earned"), row.at("speed_reward")};
  EXPECT_EQ(paid, (std::map<std::string, std::pair<std::string, std::string>>{{"42", {"130", "30"}}, {"43", {"70", "0"}}}));

  const auto state = run(*node, "get_host_state");
  test_support::expect_view_keys(state, "HostState");
  EXPECT_EQ(state.at("earned_total"), "205") << "the rows' sum and the slot of another";
  EXPECT_EQ(state.at("last_proof"), (json{{"period", missed}, {"step", 10}, {"at", 12345}, {"ok", false}, {"sent", false}}))
      << "the missed check, not the accepted one before it";
  EXPECT_EQ(run(*node, "get_status").at("last_proof"), state.at("last_proof")) << "the status tells the same check";
  std::vector<std::string> ids;
  for (const auto& alert : state.at("alerts")) ids.push_back(alert.at("id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"proof_missed:" + owner + ":" + std::to_string(missed) + ":10",
                                           "retrieval_open:17"}));
  EXPECT_EQ(state.at("alerts").at(0).at("message"),
            "The market counted a missed check at period " + std::to_string(missed) +
                " for order 42 slot 3, order 43 slot 3: no proof of it was accepted before its window closed. It cost "
                "30% of each contract's collateral, paid to the data owner. Another miss soon after ends the contract "
                "and pays the data owner all of the collateral left. If the wallet was locked, keep it unlocked while "
                "you host so that the node can sign every proof.");
  EXPECT_EQ(state.at("alerts").at(1).at("deadline"), 99999);
  EXPECT_EQ(state.at("alerts").at(1).at("message"),
            "The data owner asked for part of the shard of order 43 slot 3. The node cannot answer it: The shard's "
            "file is not in the storage folder. Put the folder and its files back before the deadline; an answer "
            "missing at the deadline counts as a miss.")
      << "the shard's row has no file: every answer would fail";
  EXPECT_EQ(state.at("alerts").at(1).at("owner"), owner);
  const auto published = block_on(proof_alert_entries(*node));
  ASSERT_EQ(published.size(), 2U) << "the publisher hears of the same";
  for (const auto& [id, alert] : published) {
    test_support::expect_event_keys(alert, "node://proof-alert");
    json cleared = alert;
    cleared["cleared"] = true;  // as the publisher tells a dropped alert
    test_support::expect_event_keys(cleared, "node://proof-alert");
  }
}

// The wallet stayed locked through one check and was unlocked before the next three, which were
// proven: the last check was told as missed with no proof sent, and the miss's alert went with the
// first accepted proof after it.
TEST_F(HostOnDevChain, AMissWhileLockedIsToldAsNoProofSentAndGoesOnceLaterChecksAreProven) {
  const std::uint64_t p = provider_in_a_later_period();
  const std::string me = provider();
  const std::string owner = "0x1111111111111111111111111111111111111111";
  const auto missed = static_cast<std::int64_t>(p - 30);
  block_on(node->pool.run([&](db::Connection& c) {
    c.execute("INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at, "
              "price, duration, per_check, collateral, updated_at, step, checks, first_period) VALUES (42, 3, ?, ?, 1, "
              "4096, ?, 'matched', 1, '1000', 60, '1000', '900', 1, 10, 6, ?)",
              owner, "0x" + std::string(64, 'a'), (disk / "vortan-storage" / "42").string(), missed);
    c.execute("INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) "
              "VALUES (1, 0, '0x01', 'Slashed', 42, ?, ?, ?, 12345)",
              owner, me, R"({"cause":0,"miss_number":1,"period":)" + std::to_string(missed) + R"(,"slot":3})");
  }));
  const auto alert_ids = [&] {
    const json state = run(*node, "get_host_state");
    std::vector<std::string> ids;
    for (const auto& alert : state.at("alerts")) ids.push_back(alert.at("id"));
    return ids;
  };
  const std::string miss_id = "proof_missed:" + owner + ":" + std::to_string(missed) + ":10";
  EXPECT_EQ(run(*node, "get_host_state").at("last_proof"),
            (json{{"period", missed}, {"step", 0}, {"at", 12345}, {"ok", false}, {"sent", false}}))
      << "a check missed with no proof sent, not a proof that failed";
  EXPECT_EQ(alert_ids(), std::vector<std::string>{miss_id});

  for (const std::uint64_t proven : {p - 20, p - 10, p}) {
    block_on(node->pool.run([&](db::Connection& c) {
      features::proofs::repo::set_state(c, owner, proven, 10, features::proofs::ProofState::Accepted, std::nullopt,
                                        std::nullopt, std::nullopt, 600 + proven);
    }));
    EXPECT_TRUE(alert_ids().empty()) << "period " << proven << " was proven after the miss";
  }
  const json last = run(*node, "get_host_state").at("last_proof");
  EXPECT_EQ(last.at("period"), p);
  EXPECT_EQ(last.at("ok"), true);
  EXPECT_EQ(run(*node, "get_status").at("last_proof"), last);
}

// A contract checked every period for a long time is paid far more often than any list could hold:
// each row earns every payment its slot had, the oldest too.
TEST_F(HostOnDevChain, EachRowEarnsEveryPaymentOfItsSlotHoweverMany) {
  const std::uint64_t p = provider_in_a_later_period();
  const std::string me = provider();
  const std::string owner = "0x1111111111111111111111111111111111111111";
  const auto folder = (disk / "vortan-storage").string();
  block_on(node->pool.run([&](db::Connection& c) {
    for (const std::int64_t order : {42, 43}) {
      c.execute("INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at, "
                "price, duration, per_check, collateral, updated_at, step, checks, first_period) VALUES (?, 3, ?, ?, 1, "
                "4096, ?, 'matched', 1, '1000', 30, '1000', '900', 1, 1, 30, ?)",
                order, owner, "0x" + std::string(64, 'a'), folder + "/" + std::to_string(order),
                static_cast<std::int64_t>(p - 10));
    }
    const auto pay = [&](std::int64_t order, int count, const std::string& data) {
      c.execute("INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) "
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                "SELECT (SELECT COALESCE(MAX(block), 0) FROM chain_events) + i, 0, '0x01', 'PaymentReleased', ?, ?, "
                "lower(?), ?, 12345 FROM n",
                count, order, owner, me, data);
    };
    pay(43, 1, R"({"amount":"7","kind":0,"slot":3})");  // the oldest payment of all
    pay(42, 10'050, R"({"amount":"1000000","kind":0,"slot":3})");
    pay(42, 20, R"({"amount":"5","kind":1,"slot":3})");
  }));

  std::map<std::string, std::pair<std::string, std::string>> paid;
  for (const auto& row : run(*node, "list_host_contracts")) {
    paid[row.at("order_id")] = {row.at("earned"), row.at("speed_reward")};
  }
  EXPECT_EQ(paid, (std::map<std::string, std::pair<std::string, std::string>>{{"42", {"10050000100", "100"}},
                                                                                {"43", {"7", "0"}}}));
  EXPECT_EQ(run(*node, "get_host_state").at("earned_total"), "10050000107");
}

TEST_F(HostOnDevChain, AContractEndedByASecondMissWhileLockedIsTheLastCheck) {
  const std::uint64_t p = provider_in_a_later_period();
  const std::string me = provider();
  const std::string owner = "0x1111111111111111111111111111111111111111";
  const auto first = static_cast<std::int64_t>(p - 20);
  const auto second = static_cast<std::int64_t>(p - 10);
  block_on(node->pool.run([&](db::Connection& c) {
    c.execute("INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at, "
              "price, duration, per_check, collateral, updated_at, step, checks, first_period) VALUES (42, 3, ?, ?, 1, "
              "4096, ?, 'matched', 1, '1000', 30, '1000', '900', 1, 10, 3, ?)",
              owner, "0x" + std::string(64, 'a'), (disk / "vortan-storage" / "42").string(), first - 10);
    // The wallet stayed locked through two checks: the second miss ended the contract.
    const std::vector<std::pair<std::string, std::int64_t>> misses = {
        {R"({"cause":0,"miss_number":1,"period":)" + std::to_string(first) + R"(,"slot":3})", 12345},
        {R"({"cause":0,"miss_number":2,"period":)" + std::to_string(second) + R"(,"slot":3})", 23456},
    };
    std::int64_t block = 1;
    for (const auto& [data, ts] : misses) {
      c.execute("INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) "
                "VALUES (?, 0, '0x01', 'Slashed', 42, ?, ?, ?, ?)",
                block++, owner, me, data, ts);
    }
  }));
  block_on(node->pool.run([&](db::Connection& c) {
    features::proofs::repo::set_state(c, owner, p - 30, 10, features::proofs::ProofState::Accepted, std::nullopt,
                                      std::nullopt, std::nullopt, 600);
  }));

  EXPECT_EQ(run(*node, "get_host_state").at("last_proof"),
            (json{{"period", second}, {"step", 10}, {"at", 23456}, {"ok", false}, {"sent", false}}))
      << "the check that ended the contract, not the first miss before it";
}

TEST_F(HostOnDevChain, HostingOffTakesTheOfferOutOfAutomaticMatchingAsSoonAsItCan) {
  runtime::Runtime rt{2};
  const auto restart = [&] {
    rt.block_on(shutdown(node));
    node = provider_node(deployment(), block_on(db::open(dir.path() / "node.db")), dir.path(), clock, disk, &rt);
    block_on(install_host(*node, config::ProviderConfig{disk / "vortan-storage", kFree}));
    block_on(resume_hosting_at_start(*node));
  };
  const auto matching = [&] { return block_on(block_on(host_handles(*node))->offers->current_offer())->auto_match; };
  const auto wait_while_matching = [&] {
    for (int i = 0; i < 150 && matching(); ++i) {
      clock->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  const std::string post_offer = "postOffer(uint256,uint64,uint64,uint32,bool,string)";
  const auto force_revert = [&](std::string_view refusal) {
    const auto word = [](std::string_view signature) { return test_support::selector(signature) + std::string(56, '0'); };
    chain().send_transaction(deployment().admin, deployment().market,
                             test_support::calldata("forceRevert(bytes4,bytes4)",
                                                    {word(post_offer), refusal.empty() ? std::string(64, '0') : word(refusal)}));
  };
  node.reset();
  node = provider_node(deployment(), block_on(db::open(dir.path() / "node.db")), dir.path(), clock, disk, &rt);
  import_key(*node, deployment().accounts.at(2).private_key);
  choose();
  block_on(db::kv_set(node->pool, std::string(kHostingSetting), "1"));
  block_on(host_handles(*node))->offers->set_endpoint(R"({"id":"ab","addrs":[]})");
  run(*node, "post_offer", offer_req(kFree));
  ASSERT_TRUE(matching());

  // The chain refuses the change: hosting is off even so, and the change is tried again.
  force_revert("NoOffer()");
  run(*node, "set_hosting_enabled", {{"enabled", false}});
  EXPECT_TRUE(matching());
  force_revert("");
  wait_while_matching();
  EXPECT_FALSE(matching()) << "tried again after the refusal";

  // Off while the wallet is locked, and a stop before it is unlocked.
  run(*node, "set_hosting_enabled", {{"enabled", true}});
  run(*node, "set_auto_match", {{"enabled", true}});
  ASSERT_TRUE(matching());
  restart();
  run(*node, "set_hosting_enabled", {{"enabled", false}});
  restart();
  block_on(test_support::on_node::unlock_wallet(*node, {{"password", "password 1"}}));
  wait_while_matching();
  EXPECT_FALSE(matching()) << "the start after the stop took the offer out once it could sign";
  rt.block_on(shutdown(node));
  node.reset();
}

// A provider (account 2) whose one-check contract has run out and whose missed check is reported.
TEST_F(HostOnDevChain, WhileHostingWaitsForTheWalletTheHostStateSaysSoEveryTimeItIsRead) {
  import_key(*node, deployment().accounts.at(2).private_key);
  choose();
  block_on(db::kv_set(node->pool, std::string(kHostingSetting), "1"));
  // The program starts again on the same folder: its wallet is locked.
  runtime::Runtime rt{2};
  node.reset();
  node = provider_node(deployment(), block_on(db::open(dir.path() / "node.db")), dir.path(), clock, disk, &rt);
  block_on(install_host(*node, config::ProviderConfig{disk / "vortan-storage", kFree}));
  block_on(resume_hosting_at_start(*node));
  ASSERT_TRUE(block_on(hosting_paused(*node)));
  // The window reads it again and again while it waits.
  for (int i = 0; i < 3; ++i) {
    const auto state = run(*node, "get_host_state");
    EXPECT_EQ(state.at("paused"), "Hosting is paused until you unlock your wallet.");
    EXPECT_EQ(state.at("enabled"), true);
  }
  block_on(test_support::on_node::unlock_wallet(*node, {{"password", "password 1"}}));
  for (int i = 0; i < 100 && block_on(hosting_paused(*node)); ++i) {
    clock->advance(std::chrono::seconds(1));  // the paused node looks once a second
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(run(*node, "get_host_state").at("paused"), nullptr) << "resumed by itself";
  rt.block_on(shutdown(node));
  node.reset();
}

}  // namespace
}  // namespace vortan::app::host
