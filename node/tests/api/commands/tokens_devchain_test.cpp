// The test faucet and the transaction outcome on the dev chain: a mint lands on the node's own
// wallet and answers its hash and real fee, the order of the faucet's refusals, and the outcome of
// hashes that are malformed, unknown or written with another prefix.
#include <gtest/gtest.h>

#include "api/commands/tokens.hpp"
#include "base/error.hpp"
#include "chain/calls.hpp"
#include "chain/rpc_values.hpp"
#include "support/dev_chain.hpp"
#include "support/error_of.hpp"
#include "support/node_commands.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::api::commands {
namespace {

using chain::Address;
using chain::U256;
using nlohmann::json;
using runtime::block_on;
using test_support::error_of;
namespace on_node = test_support::on_node;

// Runs the faucet and transfer commands on a node joined to the dev chain. Balances are read
// through the node, while receipts are asked of the chain directly, so that the reported fee is
// checked against a second source.
class TokensOnDevChain : public test_support::DevChainTest {
 protected:
  void start_node() {
    // The old node is let go before the same folder is opened again; a plain assignment would open
    // the new one while the old still exists.
    node.reset();
    node = test_support::open_devchain_node(dir.path(), deployment());
  }
  json faucet(const json& req) { return block_on(on_node::command(*node, "faucet_usdg", req)); }
  NodeError faucet_failure(const json& req) { return error_of(on_node::command(*node, "faucet_usdg", req)); }
  U256 usdg_of(const std::string& address) const {
    return block_on(node->chain.read(chain::calls::balance_of(*Address::parse(address))));
  }
  // Gas used times the price paid for each unit, as decimal text: 21000 gas at 100000000 gives
  // "2100000000000". The product is taken in 256 bits, so two 64-bit factors cannot overflow it.
  std::string fee_of(const std::string& hash) const {
    const json receipt = chain().rpc("eth_getTransactionReceipt", json::array({hash}));
    const U256 used(chain::rpc_values::read_u64(receipt.at("gasUsed"), "gasUsed"));
    const U256 price(chain::rpc_values::read_u64(receipt.at("effectiveGasPrice"), "effectiveGasPrice"));
    return (used * price).str();
  }

  // Declared before the node so that it is destroyed after it: the node's files must outlive the
  // node.
  testing::TempDir dir;
  std::shared_ptr<app::NodeState> node;
};

TEST_F(TokensOnDevChain, FaucetMintsToTheNodesOwnWallet) {
  start_node();
  // No wallet is told before the amount is looked at.
  const NodeError no_wallet = faucet_failure({{"amount", "1.5"}});
  EXPECT_EQ(no_wallet.text(), "No wallet yet: create, import or connect one first.");
  EXPECT_EQ(no_wallet.code(), ErrorCode::Locked);

  const auto& owner = deployment().accounts[3];
  block_on(on_node::import_wallet(*node, {{"private_key", owner.private_key}, {"password", "password 1"}}));
  // "1.5" now fails for its form, where before the import it failed for the missing wallet. The
  // last amount is 2^128, one above the largest unsigned 128-bit number.
  for (const char* amount : {"1.5", "-1", "", "+", "340282366920938463463374607431768211456"}) {
    SCOPED_TRACE(amount);
    const NodeError refused = faucet_failure({{"amount", amount}});
    EXPECT_EQ(refused.kind(), NodeError::Kind::InvalidInput);
    EXPECT_EQ(refused.text(), "Invalid amount.");
  }

  const U256 before = usdg_of(owner.address);
  // Spaces around the amount and a leading plus are accepted; the balance must then rise by
  // exactly 1000000 of the token's smallest units.
  const json outcome = faucet({{"amount", " +1000000 "}});
  test_support::expect_command_keys(outcome, "send_token");
  const std::string hash = outcome.at("tx_hash");
  // "0x" and 64 hex digits, two for each of the 32 bytes.
  EXPECT_EQ(hash.size(), 66U);
  EXPECT_EQ(outcome.at("gas_paid"), fee_of(hash));
  EXPECT_NE(outcome.at("gas_paid"), "0");
  EXPECT_EQ(usdg_of(owner.address), before + 1'000'000);
  // The mint went to the node's wallet, sent by it, to the configured token.
  const json sent = chain().rpc("eth_getTransactionByHash", json::array({hash}));
  EXPECT_EQ(sent.at("from"), owner.address);
  EXPECT_EQ(sent.at("to"), deployment().usdg);
  // Ten characters are "0x" and the four-byte selector that picks the contract function.
  EXPECT_EQ(sent.at("input").get<std::string>().substr(0, 10), "0x40c10f19");

  // A restart locks the in-node wallet: the sender refuses and nothing is minted.
  start_node();
  const NodeError locked = faucet_failure({{"amount", "5"}});
  EXPECT_EQ(locked.code(), ErrorCode::Locked);
  EXPECT_EQ(usdg_of(owner.address), before + 1'000'000);
}

// Both commands refuse with the code Locked but word it differently: sending misses a signer,
// estimating misses a wallet.
TEST_F(TokensOnDevChain, WithoutAWalletTheTransfersAskForOne) {
  start_node();
  // Forty digits make a well-formed address, so the refusals below come from the missing wallet
  // and not from the recipient.
  const json transfer{{"token", "ETH"}, {"to", "0x" + std::string(40, '1')}, {"amount", "1"}};
  const NodeError send = error_of(on_node::command(*node, "send_token", transfer));
  EXPECT_EQ(send.text(), "No wallet to sign the transaction: create, import or connect one first.");
  EXPECT_EQ(send.code(), ErrorCode::Locked);
  const NodeError estimate = error_of(on_node::command(*node, "estimate_send", transfer));
  EXPECT_EQ(estimate.text(), "No wallet yet: create, import or connect one first.");
  EXPECT_EQ(estimate.code(), ErrorCode::Locked);
}

TEST_F(TokensOnDevChain, OutcomeOfEveryHashText) {
  start_node();
  const auto& owner = deployment().accounts[4];
  block_on(on_node::import_wallet(*node, {{"private_key", owner.private_key}, {"password", "password 1"}}));
  const std::string hash = faucet({{"amount", "7"}}).at("tx_hash");
  const std::string fee = fee_of(hash);
  // The bare 64 digits, from which the other spellings are built.
  const std::string digits = hash.substr(2);
  struct Case {
    std::string text;
    std::string gas_paid;
  };
  // The first three rows spell one transaction and must find its fee. The next ones have 63
  // digits, 65 digits and a letter outside hex; these, the unknown hash and the empty text answer
  // a fee of "0" instead of an error.
  const std::vector<Case> cases = {
      {hash, fee},
      {"0X" + digits, fee},
      {digits, fee},
      {"0x" + digits.substr(1), "0"},
      {hash + "0", "0"},
      {"0x" + digits.substr(0, 63) + "g", "0"},
      {"0x" + std::string(64, '1'), "0"},  // no such transaction
      {"", "0"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    const json outcome = block_on(tx_outcome(row.text, node->chain));
    // The hash comes back as it was written, prefix and all, not in a normal form.
    EXPECT_EQ(outcome, json({{"gas_paid", row.gas_paid}, {"tx_hash", row.text}}));
  }
}

}  // namespace
}  // namespace vortan::api::commands
