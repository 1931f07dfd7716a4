// The market and status commands as the control port's callers meet them: each posted to a whole
// node on the dev chain over real HTTP, with the answer's shape or the refusal's code, and none of
// them counting the node as changed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bridge_fixture.hpp"
#include "support/control_port_node.hpp"
#include "support/dev_chain.hpp"
#include "support/view_keys.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::commands::market_control_port_test {
namespace {

using nlohmann::json;

class MarketOverControlPort : public test_support::DevChainTest {
 protected:
  runtime::Runtime rt{4};
  vortan::testing::TempDir dir;
};

TEST_F(MarketOverControlPort, EachCommand) {
  test_support::ControlPortNode node(rt, deployment(), dir.path() / "data");
  // The links the node opens go to a browser of the test's instead of the system's.
  auto browser = std::make_shared<test_support::ScriptedBrowser>();
  node.state().browser = browser;

  const json manual_quote = {{"shard_bytes", 1 << 20}, {"k", 2}, {"duration", 30},
                             {"pricing", {{"mode", "manual"}, {"price", "1000000"}}}};
  const json market_quote = {{"shard_bytes", 1 << 20}, {"k", 2}, {"duration", 30},
                             {"pricing", {{"mode", "market"}, {"slippage_bps", 100}}}};
  struct Case {
    std::string name;
    std::optional<json> req;
    std::string shape_or_code;  // the answer's shape for a success, the error code for a refusal
  };
  const std::vector<Case> cases = {
      {"get_status", std::nullopt, "get_status"},
      {"get_wallet", json::array({1, 2}), "NOT_ONBOARDED"},  // no wallet yet
      {"get_kpis", std::nullopt, "get_kpis"},
      {"get_order_book", json{{"min_duration", 30}}, "get_order_book"},
      {"get_network_params", std::nullopt, "get_network_params"},
      {"get_price_history", std::nullopt, "get_price_history"},
      {"list_wallet_activity", std::nullopt, "list_wallet_activity"},
      {"open_url", json{{"url", "https://vortan.example/help"}}, "open_url"},
      {"open_url", json{{"url", "http://vortan.example/help"}}, "INVALID_INPUT"},
      {"open_url", std::nullopt, "INVALID_INPUT"},
      {"quote_order", manual_quote, "quote_order"},
      {"quote_order", market_quote, "NOT_ONBOARDED"},
      {"quote_order", json{{"k", 2}}, "INVALID_INPUT"},
  };
  for (const auto& c : cases) {
    const auto reply = node.call(c.name, c.req);
    const std::string label = c.name + " " + (c.req ? c.req->dump() : "(none)") + ": " + reply.body.dump();
    if (c.shape_or_code == c.name) {
      EXPECT_EQ(reply.status, 200U) << label;
      test_support::expect_command_keys(reply.body, c.name);
    } else {
      EXPECT_NE(reply.status, 200U) << label;
      EXPECT_EQ(reply.body.value("code", ""), c.shape_or_code) << label;
    }
  }
  EXPECT_EQ(browser->opened(), std::vector<std::string>{"https://vortan.example/help"});
  EXPECT_EQ(node.state().change_counter.load(), 0U);

  // With a wallet: its view, and the figures as the chain and the fresh node hold them.
  const auto& account = deployment().accounts.at(1);
  const auto imported = node.call("import_wallet", json{{"private_key", account.private_key}, {"password", "pw-123456"}});
  ASSERT_EQ(imported.status, 200U) << imported.body.dump();
  const auto wallet = node.call("get_wallet", json::array({1, 2}));
  EXPECT_EQ(wallet.status, 200U) << wallet.body.dump();
  test_support::expect_command_keys(wallet.body, "get_wallet");
  EXPECT_EQ(wallet.body.at("address"), account.address);
  const auto params = node.call("get_network_params").body;
  EXPECT_EQ(params.at("period_len"), deployment().period_len);
  EXPECT_EQ(params.at("market_address"), deployment().market);
  EXPECT_EQ(params.at("testnet"), true);
  const auto figures = node.call("get_kpis").body;
  EXPECT_EQ(figures.at("online"), true);
  EXPECT_EQ(figures.at("total_spent"), "0");
  EXPECT_EQ(node.call("quote_order", manual_quote).body.at("n"), 6);
  EXPECT_EQ(node.call("open_url", json{{"url", "ftp://vortan.example"}}).body,
            (json{{"code", "INVALID_INPUT"}, {"message", "Only https links can be opened."}}));
  // The wallet's transfer scan runs beside these calls: it may already have found the deployment's
  // USDG funding of this dev account, and nothing else has happened to it.
  const auto activity = node.call("list_wallet_activity").body;
  ASSERT_TRUE(activity.is_array()) << activity.dump();
  EXPECT_LE(activity.size(), 1U) << activity.dump();
  for (const auto& item : activity) {
    EXPECT_EQ(item.at("kind"), "received") << activity.dump();
    EXPECT_EQ(item.at("token"), "USDG") << activity.dump();
  }
  // Only the import counted the node as changed.
  EXPECT_EQ(node.state().change_counter.load(), 1U);
}

}  // namespace
}  // namespace vortan::app::commands::market_control_port_test
