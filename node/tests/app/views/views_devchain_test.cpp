// The views over the dev chain: the status view online at the chain's block with the market's
// timing stored on its first build, and the wallet view's balances as the chain holds them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "app/views/node_views.hpp"
#include "base/units.hpp"
#include "features/wallet/service.hpp"
#include "store/db/settings.hpp"
#include "support/dev_chain.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "support/view_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::views {
namespace {

using nlohmann::json;
using runtime::block_on;

// A "0x" hexadecimal quantity or word of the chain's answers, in decimal.
std::string decimal_of(std::string hex) {
  core::u128 value = 0;
  for (char c : hex.substr(2)) value = value * 16 + static_cast<core::u128>(std::stoi(std::string(1, c), nullptr, 16));
  return units::u128_text(value);
}

class ViewsOnChain : public test_support::DevChainTest {
 protected:
  void SetUp() override {
    DevChainTest::SetUp();
    node = test_support::open_view_node(dir.path(), test_support::chain_settings(deployment()), nullptr);
  }

  vortan::testing::TempDir dir;
  std::shared_ptr<NodeState> node;
};

TEST_F(ViewsOnChain, StatusOnline) {
  const json view = block_on(status_view(*node));
  EXPECT_EQ(view.at("online"), true);
  EXPECT_EQ(view.at("block_number"), chain().block_number());
  EXPECT_EQ(view.at("chain_id"), deployment().chain_id);
  EXPECT_TRUE(view.at("next_check").is_null());
  test_support::expect_view_keys(view, "StatusView");
  EXPECT_EQ(block_on(db::kv_get(node->pool, "chain.timing")),
            std::to_string(deployment().genesis) + "," + std::to_string(deployment().period_len) + "," +
                std::to_string(deployment().window_len));
}

TEST_F(ViewsOnChain, WalletBalances) {
  const std::string holder = deployment().accounts.at(1).address;
  block_on(features::wallet::service::save_browser_wallet(*node->wallet, *hex::Address::parse(holder)));
  const json view = block_on(wallet_view(*node));
  // balanceOf(address): selector 70a08231 and the holder as one word.
  const std::string balance_call = "0x70a08231" + std::string(24, '0') + holder.substr(2);
  EXPECT_EQ(view.at("usdg"), decimal_of(chain().call(deployment().usdg, balance_call)));
  EXPECT_EQ(view.at("eth"), decimal_of(chain().rpc("eth_getBalance", {holder, "latest"}).get<std::string>()));
  EXPECT_NE(view.at("eth"), "0");
  test_support::expect_view_keys(view, "WalletView");
}

}  // namespace
}  // namespace vortan::app::views
