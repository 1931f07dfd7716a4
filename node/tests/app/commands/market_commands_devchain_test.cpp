// The market commands against the dev chain: the network constants read from the market (and
// still answered while its step timing refuses), a quote at the market price with its network fee
// and a manual one at price 0, and the key figures online.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "base/units.hpp"
#include "features/chain_sync/repo.hpp"
#include "features/market_data/service.hpp"
#include "support/calldata.hpp"
#include "support/dev_chain.hpp"
#include "support/node_commands.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "support/view_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::commands::market_commands_devchain_test {
namespace {

using nlohmann::json;
using runtime::block_on;
namespace sync = features::chain_sync;

class MarketCommandsOnChain : public test_support::DevChainTest {
 protected:
  void SetUp() override {
    DevChainTest::SetUp();
    node = test_support::open_view_node(dir.path(), test_support::chain_settings(deployment()), nullptr);
    node->market =
        std::make_shared<features::market_data::MarketDataService>(node->pool, node->chain_sync, node->clock);
  }

  json run(std::string_view name, const json& req = nullptr) {
    return block_on(test_support::on_node::command(*node, name, req));
  }
  void offer(const std::string& provider, std::string price) {
    const sync::OfferTerms terms{std::move(price), "ep", 1'000'000'000, 100'000, 1000, true, true};
    block_on(node->pool.run(
        [](db::Connection& c, const std::string& p, const sync::OfferTerms& t) { sync::upsert_offer(c, p, t, 1); },
        provider, terms));
  }
  // Makes every call of the market's function revert with the refusal; an empty refusal lifts it.
  void force_revert(std::string_view function, std::string_view refusal) const {
    auto bytes4 = [](std::string_view signature) { return test_support::selector(signature) + std::string(56, '0'); };
    chain().send_transaction(
        deployment().admin, deployment().market,
        test_support::calldata("forceRevert(bytes4,bytes4)",
                               {bytes4(function), refusal.empty() ? std::string(64, '0') : bytes4(refusal)}));
  }

  vortan::testing::TempDir dir;
  std::shared_ptr<NodeState> node;
};

TEST_F(MarketCommandsOnChain, NetworkParamsFromTheMarket) {
  const json expected = {{"market_address", deployment().market},
                         {"period_len", deployment().period_len},
                         {"retrieval_cooldown", deployment().retrieval_cooldown},
                         {"retrieval_deadline", deployment().retrieval_deadline},
                         {"retrieval_refund", "50000"},
                         {"testnet", true},
                         {"usdg_address", deployment().usdg},
                         {"window_len", deployment().window_len}};
  EXPECT_EQ(run("get_network_params"), expected);
  // A refused step timing is no failure of the command.
  force_revert("stepTiming(uint64)", "InvalidParams()");
  json fallback = expected;
  fallback["retrieval_cooldown"] = 180;
  fallback["retrieval_deadline"] = 180;
  EXPECT_EQ(run("get_network_params"), fallback);
  force_revert("stepTiming(uint64)", "");
}

TEST_F(MarketCommandsOnChain, QuotesCarryTheirFee) {
  offer("0x00000000000000000000000000000000000000b1", "1000000");
  offer("0x00000000000000000000000000000000000000b2", "2000000");
  offer("0x00000000000000000000000000000000000000b3", "3000000");
  offer("0x00000000000000000000000000000000000000b4", "9000000");
  const json market = run("quote_order", json{{"shard_bytes", 1 << 20},
                                              {"k", 1},
                                              {"duration", 30},
                                              {"pricing", {{"mode", "market"}, {"slippage_bps", 300}}}});
  test_support::expect_command_keys(market, "quote_order");
  // The third cheapest of the fitting offers (n = 3) raised by 3 %.
  EXPECT_EQ(market.at("price"), "3090000");
  EXPECT_EQ(market.at("n"), 3);
  EXPECT_EQ(market.at("market_available"), true);
  const auto fee = units::parse_u128(market.at("est_gas").get<std::string>());
  ASSERT_TRUE(fee);
  EXPECT_GT(*fee, 0u);

  const json manual = run("quote_order", json::array({1 << 20, 2, 30, {{"mode", "manual"}, {"price", " +0 "}}}));
  EXPECT_EQ(manual.at("price"), "0");
  EXPECT_EQ(manual.at("n"), 6);
  EXPECT_TRUE(manual.contains("est_gas"));
}

TEST_F(MarketCommandsOnChain, KeyFiguresOnline) {
  // The figures ask nothing of the endpoint: they tell what the node's own last request found.
  run("get_status");
  const json figures = run("get_kpis");
  EXPECT_EQ(figures.at("online"), true);
  EXPECT_EQ(figures.at("endpoint"), "answering");
  test_support::expect_command_keys(figures, "get_kpis");
}

}  // namespace
}  // namespace vortan::app::commands::market_commands_devchain_test
