// The wallet view with the chain out of reach: zero balances rather than an error, the stored
// address shown as stored, the refusals for no wallet and for a stored address that is not 20
// bytes of hexadecimal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/views/node_views.hpp"
#include "base/error.hpp"
#include "features/wallet/service.hpp"
#include "support/error_of.hpp"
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

// Each test gets its own folder and its own node, so a wallet saved in one test does not show up
// in another.
class WalletView : public ::testing::Test {
 protected:
  void use_metamask() {
    block_on(features::wallet::service::save_browser_wallet(*node->wallet, *hex::Address::parse(kMetamask)));
  }
  // Goes around hex::Address::parse by writing the column directly, which is how a malformed
  // address gets into the table. There must already be a wallet row, so use_metamask() comes
  // first. The text is pasted between single quotes and must not contain one.
  void store_address(const std::string& text) {
    test_support::execute_sql(node->pool, "UPDATE wallet SET address = '" + text + "'");
  }

  // Declared before node because node's initializer uses the path; members are destroyed in
  // reverse order, so the fixture lets go of the node before the folder object ends.
  vortan::testing::TempDir dir;
  std::shared_ptr<NodeState> node = test_support::open_test_node(dir.path(), test_support::unreachable_chain());
};

TEST_F(WalletView, ChainDownShowsZeroBalances) {
  use_metamask();
  const json view = block_on(wallet_view(*node));
  // nlohmann::json dumps its keys in ascending order, so one string comparison also pins that
  // balances are strings and chain_id is a number.
  EXPECT_EQ(view.dump(), R"({"address":")" + kMetamask + R"(","chain_id":412346,"eth":"0","kind":"metamask","usdg":"0"})");
  test_support::expect_view_keys(view, "WalletView");
  test_support::expect_command_keys(view, "get_wallet");
  test_support::expect_event_keys(view, "node://wallet-updated");
}

TEST_F(WalletView, StoredAddressForms) {
  use_metamask();
  const std::string mixed = "0X3000000000000000000000000000000000ABcdEF";
  store_address(mixed);
  EXPECT_EQ(block_on(wallet_view(*node)).at("address"), mixed);

  const std::string digits = "3000000000000000000000000000000000000003";
  // In order: 39 digits, 41 digits, a final letter that is not hexadecimal, a second prefix in
  // place of two digits so that the length is still right, and empty text.
  for (const std::string& bad : {"0x" + digits.substr(1), "0x" + digits + "0", "0x" + digits.substr(1) + "g",
                                 std::string("0x0x") + digits.substr(2), std::string()}) {
    store_address(bad);
    const NodeError error = test_support::error_of(wallet_view(*node));
    EXPECT_EQ(error.kind(), NodeError::Kind::InvalidInput) << bad;
    EXPECT_EQ(error.text(), "Invalid wallet address.") << bad;
  }
}

TEST_F(WalletView, NoWalletIsNotReady) {
  const NodeError error = test_support::error_of(wallet_view(*node));
  EXPECT_EQ(error.code(), ErrorCode::NotReady);
  EXPECT_EQ(error.text(), "No wallet yet: create, import or connect one first.");
}

}  // namespace
}  // namespace vortan::app::views
