// The outbox on the dev chain behind an endpoint that takes a transaction and answers after the
// sender's time-out: the transaction's hash and nonce are in its row before it leaves, and the
// next call under the same business key finds it mined instead of sending it again; the browser
// wallet's hash is in the row as soon as the wallet hands it back, not once it is mined.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/hex.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "chain/adapter.hpp"
#include "chain/calls.hpp"
#include "chain/rpc_values.hpp"
#include "features/metamask_bridge/sender.hpp"
#include "store/db/db.hpp"
#include "support/bridge_fixture.hpp"
#include "support/dev_chain.hpp"
#include "support/error_of.hpp"
#include "support/holding_rpc_proxy.hpp"
#include "support/key_sender.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::chain {
namespace {

using nlohmann::json;

// Index of the sending wallet among the deployment's accounts. The wallet-switch test also uses
// the account after it and number 9, so the deployment needs at least ten: at() throws on a
// missing one.
constexpr std::size_t kAccount = 4;

class OutboxOnDevChain : public test_support::DevChainTest {
 protected:
  // Asks for the count at "latest", which leaves out transactions still waiting in the pool. While
  // none is waiting, the same number is the nonce of the account's next transaction: with nonces 0
  // to 6 mined it returns 7. The tests use it in both senses.
  std::uint64_t mined_count() const {
    return rpc_values::read_u64(
        chain().rpc("eth_getTransactionCount", json::array({deployment().accounts.at(kAccount).address, "latest"})),
        "count");
  }

  // Declared before the pool because the database is opened inside it; members are destroyed in
  // reverse order, so the pool is gone before the directory is.
  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
};

TEST_F(OutboxOnDevChain, AWriteAnsweredAfterTheTimeOutIsFoundMinedAndNotSentAgain) {
  test_support::HoldingRpcProxy proxy(chain());
  const auto sender = std::make_shared<test_support::KeySender>(
      proxy.url(), deployment().accounts.at(kAccount).private_key, SigningOptions{std::chrono::milliseconds(20)},
      RpcOptions{std::chrono::seconds(3)});
  const ChainAdapter adapter{connect_provider(test_support::chain_settings(deployment())).with_sender(sender), pool,
                             std::make_shared<runtime::SystemClock>()};
  const auto offer = [] { return calls::post_offer(U256(1000), 1ULL << 30, 1000, 0, true, "node-a"); };
  const auto before = mined_count();

  // The hold of 6 s outlasts the sender's limit of 3 s, so the call fails without the sender
  // knowing what became of the transaction.
  proxy.hold("eth_sendRawTransaction", 1, std::chrono::seconds(6));
  const auto late = test_support::error_of(adapter.send_once("post_offer:late", "post_offer", offer()));
  EXPECT_EQ(late.kind(), NodeError::Kind::Chain) << late.display();
  // Other failures could be Chain errors too; the held request shows that this one got as far as
  // the send, and the checks on hash and nonce below depend on that.
  ASSERT_EQ(proxy.held(), 1) << "failed before the send: " << late.display();
  const auto row = runtime::block_on(pool.run([](db::Connection& c) {
    return c.query_one<std::tuple<std::string, std::optional<std::string>, std::optional<std::int64_t>>>(
        "SELECT state, tx_hash, tx_nonce FROM outbox WHERE business_key = 'post_offer:late'");
  }));
  // The state tells how the call ended, not the transaction: the row says failed while the
  // transaction can still be mined.
  EXPECT_EQ(std::get<0>(row), "failed");
  ASSERT_TRUE(std::get<1>(row)) << "the hash is in the row before the endpoint sees the transaction";
  EXPECT_EQ(std::get<2>(row), static_cast<std::int64_t>(before));
  // The call gave up about 3 s into the hold; 4 s more reach about 7 s, past its end at 6 s.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(mined_count(), before + 1) << "the endpoint took it";

  // Equal hashes show that the key was settled with the first transaction; the unchanged count
  // shows that no other was mined beside it.
  const std::string hash = runtime::block_on(adapter.send_once("post_offer:late", "post_offer", offer()));
  EXPECT_EQ(hash, *std::get<1>(row));
  EXPECT_EQ(mined_count(), before + 1) << "mined once under its key";
  EXPECT_EQ(runtime::block_on(pool.run([](db::Connection& c) {
              return c.query_one<std::string>("SELECT state FROM outbox WHERE business_key = 'post_offer:late'");
            })),
            "confirmed");
}

TEST_F(OutboxOnDevChain, ATransactionTheEndpointLostIsReplacedUnderItsOwnNonce) {
  // The second option is how long the sender waits for the transaction to be mined; at 300 ms the
  // wait soon runs out while automine is off.
  const auto sender = std::make_shared<test_support::KeySender>(
      deployment().rpc_url, deployment().accounts.at(kAccount).private_key, SigningOptions{std::chrono::milliseconds(20),
                                                                                           std::chrono::milliseconds(300)});
  const ChainAdapter adapter{connect_provider(test_support::chain_settings(deployment())).with_sender(sender), pool,
                             std::make_shared<runtime::SystemClock>()};
  const auto offer = [] { return calls::post_offer(U256(1000), 1ULL << 30, 1000, 0, true, "node-b"); };
  const auto before = mined_count();
  // Not mined in time, then dropped from the pool: the endpoint no longer knows it.
  chain().rpc("evm_setAutomine", json::array({false}));
  const auto lost = test_support::error_of(adapter.send_once("post_offer:lost", "post_offer", offer()));
  EXPECT_EQ(lost.kind(), NodeError::Kind::Chain) << lost.display();
  const auto first = runtime::block_on(pool.run([](db::Connection& c) {
    return c.query_one<std::string>("SELECT tx_hash FROM outbox WHERE business_key = 'post_offer:lost'");
  }));
  // Dropped while automine is still off; the other way round, a block could take the transaction
  // in before it is dropped.
  chain().rpc("anvil_dropTransaction", json::array({first}));
  chain().rpc("evm_setAutomine", json::array({true}));

  const std::string hash = runtime::block_on(adapter.send_once("post_offer:lost", "post_offer", offer()));
  EXPECT_EQ(mined_count(), before + 1);
  const auto row = runtime::block_on(pool.run([](db::Connection& c) {
    return c.query_one<std::tuple<std::optional<std::int64_t>, std::optional<std::string>>>(
        "SELECT tx_nonce, earlier_tx FROM outbox WHERE business_key = 'post_offer:lost'");
  }));
  // If 7 were mined before, the lost transaction held nonce 7, its replacement takes 7 again and
  // the count ends at 8. Sharing the nonce means that at most one of the two can be mined, so the
  // second send cannot post the offer twice.
  EXPECT_EQ(std::get<0>(row), static_cast<std::int64_t>(before)) << "the replacement reuses the nonce";
  EXPECT_EQ(std::get<1>(row), first) << "the one it replaced is still looked for";
  EXPECT_EQ(mined_count(), before + 1);
  EXPECT_EQ(runtime::block_on(adapter.send_once("post_offer:lost", "post_offer", offer())), hash);
}

TEST_F(OutboxOnDevChain, ALostTransactionOfAnotherWalletIsNotReplacedUnderItsNonce) {
  const auto count = [this](std::size_t account) {
    return rpc_values::read_u64(
        chain().rpc("eth_getTransactionCount", json::array({deployment().accounts.at(account).address, "latest"})),
        "count");
  };
  // Both adapters share the pool and so the same outbox row; they differ in the wallet that signs
  // and in how long it waits.
  const auto adapter_of = [this](std::size_t account, std::chrono::milliseconds patience) {
    const auto sender = std::make_shared<test_support::KeySender>(
        deployment().rpc_url, deployment().accounts.at(account).private_key,
        SigningOptions{std::chrono::milliseconds(20), patience});
    return ChainAdapter{connect_provider(test_support::chain_settings(deployment())).with_sender(sender), pool,
                        std::make_shared<runtime::SystemClock>()};
  };
  const auto offer = [] { return calls::post_offer(U256(1000), 1ULL << 30, 1000, 0, true, "node-c"); };
  // The first wallet has sent before: its nonce is ahead of the second's.
  chain().send_transaction(deployment().accounts.at(kAccount).address, deployment().accounts.at(9).address, "0x");
  const std::size_t other = kAccount + 1;
  // The gap makes a wrong reuse visible. With counts of 1 and 0 the lost transaction has nonce 1,
  // while the second wallet's next is 0: under nonce 1 its transaction would wait for an earlier
  // one and not be mined.
  ASSERT_LT(count(other), count(kAccount));
  chain().rpc("evm_setAutomine", json::array({false}));
  const auto lost = test_support::error_of(
      adapter_of(kAccount, std::chrono::milliseconds(300)).send_once("post_offer:switched", "post_offer", offer()));
  const auto first = runtime::block_on(pool.run([](db::Connection& c) {
    return c.query_one<std::string>("SELECT tx_hash FROM outbox WHERE business_key = 'post_offer:switched'");
  }));
  chain().rpc("anvil_dropTransaction", json::array({first}));
  chain().rpc("evm_setAutomine", json::array({true}));

  // Another wallet now: the lost one's nonce is not its to take.
  const auto before = count(other);
  const auto hash = runtime::block_on(
      adapter_of(other, std::chrono::seconds(5)).send_once("post_offer:switched", "post_offer", offer()));
  // "0x" and 64 hex digits for the 32 bytes of a transaction hash.
  EXPECT_EQ(hash.size(), 66u);
  EXPECT_EQ(count(other), before + 1) << "sent under its own next nonce, and mined";
}

TEST_F(OutboxOnDevChain, ABrowserWalletWriteHasItsHashInTheRowOnceTheWalletHandsItBack) {
  const test_support::KeySender wallet_key(deployment().rpc_url, deployment().accounts.at(kAccount).private_key,
                                           SigningOptions{std::chrono::milliseconds(20)});
  test_support::BridgeFixture bridge;
  int asked = 0;
  // The page: the user confirms in the wallet, which sends, and the page posts the hash back.
  bridge.browser().set_action([&](const std::string& url) {
    ++asked;
    // The token in the url names the session that holds the request; std::get throws if that is
    // not a transaction. The hash is posted back as soon as send() returns it, without waiting for
    // a block, which is the moment this test is about.
    const auto request = bridge.bridge().page_session(test_support::token_of(url));
    const auto& tx = std::get<features::metamask_bridge::TxRequest>(*request);
    const auto hash =
        runtime::block_on(wallet_key.send(*Address::parse(tx.to), *hex::decode(tx.data), U256(0)));
    bridge.post_result(test_support::token_of(url), R"({"kind":"tx_hash","hash":")" + hash_text(hash) + R"("})",
                       bridge.page_headers());
  });
  // The address has to be that of wallet_key's account, which signs what this sender asks the page
  // for. The short polling lets the wait for a receipt run out soon while automine is off.
  const auto metamask = std::make_shared<features::metamask_bridge::MetaMaskSender>(
      bridge.shared_bridge(), RpcClient::open(deployment().rpc_url), deployment().chain_id,
      *Address::parse(deployment().accounts.at(kAccount).address), std::make_shared<runtime::SystemClock>(),
      features::metamask_bridge::ReceiptPolling{std::chrono::milliseconds(20), 10});
  const ChainAdapter adapter{connect_provider(test_support::chain_settings(deployment())).with_sender(metamask), pool,
                             std::make_shared<runtime::SystemClock>()};
  const auto offer = [] { return calls::post_offer(U256(1000), 1ULL << 30, 1000, 0, true, "node-d"); };
  const auto before = mined_count();

  // Not mined while the sender waits: the write fails with its transaction out.
  chain().rpc("evm_setAutomine", json::array({false}));
  const auto waited = test_support::error_of(adapter.send_once("post_offer:browser", "post_offer", offer()));
  EXPECT_EQ(waited.kind(), NodeError::Kind::Chain) << waited.display();
  ASSERT_EQ(asked, 1);
  const auto hash = runtime::block_on(pool.run([](db::Connection& c) {
    return c.query_one<std::optional<std::string>>(
        "SELECT tx_hash FROM outbox WHERE business_key = 'post_offer:browser'");
  }));
  const bool pending = runtime::block_on(adapter.write_pending("post_offer:browser"));
  // The new block takes in the waiting transaction, so the next call can find it mined. The hash
  // and the pending answer are read before this but asserted after it, because a failed ASSERT
  // leaves the test at once and mining would stay off.
  chain().rpc("evm_setAutomine", json::array({true}));
  chain().mine();
  ASSERT_TRUE(hash) << "the hash the wallet handed back is in the row";
  EXPECT_TRUE(pending) << "the write is not over while its transaction may be mined";

  EXPECT_EQ(runtime::block_on(adapter.send_once("post_offer:browser", "post_offer", offer())), *hash);
  EXPECT_EQ(asked, 1) << "the wallet is not asked again";
  EXPECT_EQ(mined_count(), before + 1) << "mined once under its key";
}

}  // namespace
}  // namespace vortan::chain
