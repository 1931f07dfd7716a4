// The in-node wallet on the dev chain: create, restart, unlock and send ETH and USDG through the
// node's own sender, fee estimates with their fallbacks, a locked wallet that sends nothing, and
// no secret in any log line of the whole flow.
#include <gtest/gtest.h>

#include "api/commands/tokens.hpp"
#include "api/commands/wallet.hpp"
#include "base/error.hpp"
#include "base/logging.hpp"
#include "chain/calls.hpp"
#include "chain/rpc_values.hpp"
#include "features/wallet/keys.hpp"
#include "support/calldata.hpp"
#include "support/dev_chain.hpp"
#include "support/error_of.hpp"
#include "support/node_commands.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::api::commands {
namespace {

using chain::Address;
namespace on_node = test_support::on_node;
using chain::U256;
using nlohmann::json;
using runtime::block_on;
using test_support::error_of;

const std::string kPassword = "correct horse 9";

class WalletOnDevChain : public test_support::DevChainTest {
 protected:
  void start_node() {
    node.reset();
    node = test_support::open_devchain_node(dir.path(), deployment());
  }

  // Ten ETH and five USDG from the first dev account.
  void fund(const std::string& address) const {
    chain().rpc("anvil_setBalance", json::array({address, "0x8ac7230489e80000"}));
    chain().send_transaction(deployment().accounts[0].address, deployment().usdg,
                             test_support::calldata("transfer(address,uint256)",
                                                    {test_support::address_word(address), test_support::word(5'000'000)}));
  }

  U256 eth_of(const std::string& address) const {
    return block_on(node->chain.eth_balance(*Address::parse(address)));
  }
  U256 usdg_of(const std::string& address) const {
    return block_on(node->chain.read(chain::calls::balance_of(*Address::parse(address))));
  }
  std::uint64_t sent_from(const std::string& address) const {
    return chain::rpc_values::read_u64(
        chain().rpc("eth_getTransactionCount", json::array({address, "latest"})), "count");
  }

  testing::TempDir dir;
  std::shared_ptr<app::NodeState> node;
};

TEST_F(WalletOnDevChain, CreateRestartUnlockAndSendWithoutASecretInTheLogs) {
  logging::Capture capture;
  start_node();
  const json created = block_on(on_node::create_wallet(*node, {{"password", kPassword}, {"replace", false}}));
  const std::string address = created["address"];
  std::vector<std::string> words = created["recovery_phrase"];
  fund(address);

  // After a restart the in-node wallet is locked and sends nothing.
  start_node();
  const std::string recipient = deployment().accounts[1].address;
  const json eth_send = {{"token", "ETH"}, {"to", recipient}, {"amount", "1000"}};
  const auto locked = error_of(on_node::send_token(*node, eth_send));
  EXPECT_EQ(locked.text(), "The wallet is locked or not connected.");
  EXPECT_EQ(locked.code(), ErrorCode::Locked);
  EXPECT_EQ(sent_from(address), 0U);

  const json view = block_on(on_node::unlock_wallet(*node, {{"password", kPassword}}));
  EXPECT_EQ(view, json({{"address", address},
                        {"chain_id", deployment().chain_id},
                        {"eth", "10000000000000000000"},
                        {"kind", "in_node"},
                        {"usdg", "5000000"}}));

  const U256 eth_before = eth_of(recipient);
  const U256 usdg_before = usdg_of(recipient);
  const json eth_outcome = block_on(on_node::send_token(*node, eth_send));
  EXPECT_EQ(eth_of(recipient), eth_before + 1000);
  EXPECT_EQ(eth_outcome["tx_hash"].get<std::string>().size(), 66U);
  EXPECT_NE(eth_outcome["gas_paid"], "0");
  const json usdg_outcome =
      block_on(on_node::send_token(*node, {{"token", "USDG"}, {"to", recipient.substr(2)}, {"amount", "+1234"}}));
  EXPECT_EQ(usdg_of(recipient), usdg_before + 1234);
  EXPECT_EQ(usdg_of(address), 5'000'000 - 1234);
  EXPECT_EQ(sent_from(address), 2U);
  EXPECT_NE(usdg_outcome["tx_hash"], eth_outcome["tx_hash"]);

  std::string phrase;
  for (const auto& word : words) phrase += (phrase.empty() ? "" : " ") + word;
  const auto key = features::wallet::signer_from_phrase(phrase);
  const std::string key_hex = hex::encode(key.view());
  std::vector<std::string> secrets = {kPassword, key_hex, phrase};
  // Any two neighbouring words: single words are everyday English and may turn up in messages.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) secrets.push_back(words[i] + " " + words[i + 1]);
  const auto records = capture.records();
  // The sends themselves were logged, so the capture saw the flow.
  EXPECT_EQ(capture.find("đã gửi giao dịch").size(), 2U);
  for (const auto& record : records) {
    std::vector<std::string> texts = {record.message};
    for (const auto& field : record.fields) texts.push_back(field.value);
    for (const auto& text : texts) {
      std::string lowered = text;
      for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const auto& secret : secrets) EXPECT_EQ(lowered.find(secret), std::string::npos) << record.target << ": " << text;
    }
  }
}

TEST_F(WalletOnDevChain, EstimatesFallBackToTheTransfersOwnGas) {
  start_node();
  const json no_wallet_req = {{"token", "ETH"}, {"to", deployment().accounts[1].address}, {"amount", "1"}};
  const auto no_wallet = error_of(on_node::estimate_send(*node, no_wallet_req));
  EXPECT_EQ(no_wallet.text(), "No wallet yet: create, import or connect one first.");
  EXPECT_EQ(no_wallet.code(), ErrorCode::Locked);

  const std::string address = block_on(on_node::create_wallet(*node, {{"password", kPassword}, {"replace", false}}))["address"];
  fund(address);
  // The estimate works while the wallet is locked.
  start_node();
  const auto fee = [&](const char* token, const char* amount, std::string to = {}) {
    if (to.empty()) to = deployment().accounts[1].address;
    const json req = {{"token", token}, {"to", to}, {"amount", amount}};
    const U256 gas = U256(block_on(on_node::estimate_send(*node, req))["gas"].get<std::string>());
    const U256 price = U256(block_on(node->chain.gas_price()));
    EXPECT_EQ(gas % price, 0) << token << " " << amount;
    return gas / price;
  };
  EXPECT_EQ(fee("ETH", "1000"), 21'000);
  // When the endpoint gives no estimate the transfer's fixed gas is used: ETH to a contract that
  // takes none (the dev chain estimates a plain transfer even beyond the balance), USDG beyond it.
  EXPECT_EQ(fee("ETH", "1", deployment().usdg), 25'000);
  EXPECT_EQ(fee("USDG", "5000001"), 85'000);
  const U256 usdg_gas = fee("USDG", "1");
  EXPECT_GT(usdg_gas, 21'000);
  EXPECT_LT(usdg_gas, 85'000);
}

}  // namespace
}  // namespace vortan::api::commands
