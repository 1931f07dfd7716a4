// The chain client against the dev chain: reads of blocks, balances and the contracts, and writes
// signed with a test key, one at a time and ten at once from the same key.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "chain/client.hpp"
#include "chain/rpc_values.hpp"
#include "support/calldata.hpp"
#include "support/dev_chain.hpp"
#include "support/key_sender.hpp"
#include "support/test_node.hpp"

namespace vortan::chain {
namespace {

using nlohmann::json;
using test_support::DevChainTest;

// Given to every sender that signer() builds, so the signing tests spend little time between
// checks for a receipt.
const SigningOptions kFastPolls{std::chrono::milliseconds(20)};

// Each helper builds a new client from the deployment's data and keeps nothing between calls.
// Expected values come from chain(), which reaches the endpoint without the client under test, so
// a wrong read in the client can't confirm itself.
class ChainClientOnDevChain : public DevChainTest {
 protected:
  config::ChainConfig settings() const { return test_support::chain_settings(deployment()); }

  ChainClient reader() const { return connect_provider(settings()); }

  // A client that signs with dev account `index`.
  ChainClient signer(std::size_t index) const {
    // at() throws for an index past the deployment's accounts, so a bad index ends the test here
    // and not with a signature from the wrong key.
    const auto& account = deployment().accounts.at(index);
    return reader().with_sender(
        std::make_shared<test_support::KeySender>(deployment().rpc_url, account.private_key, kFastPolls));
  }

  Address account(std::size_t index) const { return *Address::parse(deployment().accounts.at(index).address); }

  std::uint64_t sent_count(std::size_t index) const {
    // "latest" counts mined transactions only. A transaction that reverts but is mined still
    // raises the count, while one refused before sending leaves it alone; the tests below rest on
    // that difference.
    const auto count =
        chain().rpc("eth_getTransactionCount", json::array({deployment().accounts.at(index).address, "latest"}));
    return rpc_values::read_u64(count, "count");
  }

  // The spender is always the market, the contract that collects an order's payment through the
  // token.
  U256 allowance(std::size_t index) const {
    return runtime::block_on(reader().read(calls::allowance(account(index), *Address::parse(deployment().market))));
  }
};

TEST_F(ChainClientOnDevChain, ReadsBlocksBalancesAndTheMarketsTiming) {
  const auto client = reader();
  const auto head = runtime::block_on(client.block_number());
  // The two reads agree only while no block is mined between them; this test sends no transaction
  // of its own.
  EXPECT_EQ(head, chain().block_number());
  EXPECT_EQ(runtime::block_on(client.block_time(head)), chain().latest_timestamp());
  try {
    runtime::block_on(client.block_time(head + 1000));
    // ADD_FAILURE records the failure without leaving the test, so the balance and timing checks
    // below still run.
    ADD_FAILURE() << "a block beyond the head was found";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Chain);
    EXPECT_EQ(error.text(), "Block " + std::to_string(head + 1000) + " not found.");
  }

  const auto& holder = deployment().accounts[1].address;
  EXPECT_EQ(runtime::block_on(client.eth_balance(account(1))),
            rpc_values::read_u256(chain().rpc("eth_getBalance", json::array({holder, "latest"})), "balance"));
  EXPECT_GT(runtime::block_on(client.gas_price()), 0u);
  // The starting balance: 10^12 units, which is 1,000,000 whole tokens at 6 decimals. It holds
  // only while account 1 has spent nothing.
  EXPECT_EQ(runtime::block_on(client.read(calls::balance_of(account(1)))), U256(1'000'000'000'000ULL));

  EXPECT_EQ(runtime::block_on(client.read(calls::genesis())), deployment().genesis);
  EXPECT_EQ(runtime::block_on(client.read(calls::period_len())), deployment().period_len);
  EXPECT_EQ(runtime::block_on(client.read(calls::window_len())), deployment().window_len);
}

TEST_F(ChainClientOnDevChain, AReadOfAnAddressWithoutCodeHasNoData) {
  auto settings_without_code = settings();
  // The address of a plain key account stands in for the market. A call to an address without code
  // succeeds with empty output, so the error has to come from the client's handling of the empty
  // answer and not from the endpoint.
  settings_without_code.market = account(5);
  const auto client = connect_provider(settings_without_code);
  try {
    runtime::block_on(client.read(calls::genesis()));
    ADD_FAILURE() << "genesis of an account decoded";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.text(), "The call to genesis returned no data; the called address might not be a contract.");
  }
}

TEST_F(ChainClientOnDevChain, SendCallMinesAndReturnsTheReceipt) {
  const auto client = signer(2);
  const std::string endpoint = R"({"id":"provider-2"})";
  const auto receipt =
      runtime::block_on(client.send_call(calls::post_offer(2'500'000, 1ULL << 30, 365, 250, true, endpoint)));
  EXPECT_TRUE(receipt.succeeded());
  EXPECT_EQ(receipt.from, account(2));
  EXPECT_EQ(receipt.to, client.market());
  // ASSERT and not EXPECT, because the next line indexes the first log.
  ASSERT_EQ(receipt.logs.size(), 1u);
  EXPECT_EQ(receipt.logs[0].address, client.market());
  // receipt() gives an optional. It is dereferenced straight away because send_call has already
  // returned this transaction's receipt, so the endpoint must know it.
  EXPECT_EQ(runtime::block_on(client.receipt(receipt.transaction_hash))->block_number, receipt.block_number);

  const auto offer = runtime::block_on(client.read(calls::get_offer(account(2))));
  // The call passes one flag, but the offer read back has two, both true here. The endpoint goes
  // in as text and comes back as raw bytes.
  EXPECT_EQ(offer, (MarketOffer{2'500'000, 1ULL << 30, 365, 250, true, true, Bytes(endpoint.begin(), endpoint.end())}));
  // The range includes both ends, so the same number twice asks for one block. Exactly one log
  // also shows that the block holds no other market event.
  const auto logs = runtime::block_on(client.logs(receipt.block_number, receipt.block_number));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].transaction_hash, receipt.transaction_hash);
}

TEST_F(ChainClientOnDevChain, SubmitCallReturnsTheHashAndUnknownHashesHaveNoReceipt) {
  const auto client = signer(2);
  const auto hash = runtime::block_on(client.submit_call(calls::post_offer(1, 1, 1, 0, false, "x")));
  // 66 characters are "0x" and 64 hex digits, two for each of the 32 bytes.
  ASSERT_EQ(hash.size(), 66u);
  const auto bytes = rpc_values::read_hash(hash, "hash");
  EXPECT_EQ(hash_text(bytes), hash);
  // The endpoint may mine just after it has answered.
  std::optional<Receipt> receipt;
  // At most 100 polls with 20 ms between them, so about two seconds of waiting before the test
  // gives up. A missing receipt is an empty optional, not an error, which is what lets the loop
  // retry.
  for (int poll = 0; poll < 100 && !receipt; ++poll) {
    receipt = runtime::block_on(client.receipt(bytes));
    if (!receipt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->status, 1u);
  Hash unknown;
  // 32 bytes of 0x42, a hash that no transaction on this chain has.
  unknown.fill(0x42);
  EXPECT_FALSE(runtime::block_on(client.receipt(unknown)).has_value());
}

TEST_F(ChainClientOnDevChain, ARevertingCallFailsWithTheEndpointsTextAndSendsNothing) {
  const auto client = signer(3);
  // Taken before the attempt, so that the comparison at the end covers everything send_call did.
  const auto before = sent_count(3);
  try {
    runtime::block_on(client.send_call(calls::withdraw_offer()));
    ADD_FAILURE() << "withdrawing a missing offer went through";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Chain);
    EXPECT_NE(error.text().find("execution reverted"), std::string::npos) << error.text();
  }
  // A transaction that was mined and then reverted would have raised the count by one. An equal
  // count shows that the refusal came before anything was mined.
  EXPECT_EQ(sent_count(3), before);
}

TEST_F(ChainClientOnDevChain, EnsureAllowanceApprovesOnlyWhenShort) {
  const auto client = signer(1);
  const U256 amount = 5'000'000;
  // The allowance is set through chain() and not through the client, so ensure_allowance starts
  // from exactly 5,000,000. The count is read after this approval and so doesn't include a
  // transaction the client didn't send.
  chain().send_transaction(deployment().accounts[1].address, deployment().usdg,
                           hex::encode_prefixed(calls::approve(client.market(), amount).calldata));
  const auto before = sent_count(1);

  runtime::block_on(client.ensure_allowance(0));
  // An allowance equal to the amount is enough: 5,000,000 against 5,000,000 sends nothing, just as
  // 0 does.
  runtime::block_on(client.ensure_allowance(amount));
  EXPECT_EQ(sent_count(1), before);
  EXPECT_EQ(allowance(1), amount);

  // One unit more than the allowance, 5,000,001, is the smallest amount that needs an approval. It
  // costs one transaction and raises the allowance to the largest uint256, not to the amount asked
  // for.
  runtime::block_on(client.ensure_allowance(amount + 1));
  EXPECT_EQ(sent_count(1), before + 1);
  EXPECT_EQ(allowance(1), kMaxU256);
}

TEST_F(ChainClientOnDevChain, PlacedOrderReadsBackWithUnmatchedSlots) {
  const auto client = signer(1);
  // This has to come before the order, because the market draws the payment from the owner's token
  // allowance.
  runtime::block_on(client.ensure_allowance(1'000'000'000));
  std::vector<Hash> roots(3);
  // The roots are filled with 0x11, 0x22 and 0x33. Being different, they show which slot a root
  // was read from.
  for (std::size_t i = 0; i < roots.size(); ++i) roots[i].fill(static_cast<std::uint8_t>(0x11 * (i + 1)));
  const std::vector<std::uint64_t> leaf_counts{40, 40, 40};
  const Bytes manifest{0xc0, 0xff, 0xee};
  const auto receipt = runtime::block_on(client.send_call(calls::place_order(1'000'000, 20, 1280, 1, roots, leaf_counts, manifest)));
  EXPECT_TRUE(receipt.succeeded());

  // Order ids start at 1, so this reads the order just placed only if it is the first on the
  // chain.
  const auto order = runtime::block_on(client.read(calls::get_order(1)));
  EXPECT_EQ(order.owner, account(1));
  EXPECT_EQ(order.price, U256(1'000'000));
  EXPECT_EQ(order.duration, 20u);
  EXPECT_EQ(order.shard_bytes, 1280u);
  EXPECT_EQ(order.k, 1u);
  // n is not an argument of the call; it matches the number of roots, three.
  EXPECT_EQ(order.n, 3u);
  // Slots count from zero, so slot 2 is the last of the three and must carry the 0x33 root.
  const auto slot = runtime::block_on(client.read(calls::get_slot(1, 2)));
  EXPECT_EQ(slot.root, roots[2]);
  EXPECT_EQ(slot.leaf_count, 40u);
  // A zero provider address is how a slot shows that nobody has matched it yet.
  EXPECT_TRUE(slot.provider.is_zero());
}

TEST_F(ChainClientOnDevChain, TenConcurrentSendsFromOneKeyAreAllMined) {
  const auto client = signer(4);
  const auto before = sent_count(4);
  // The sends run on this runtime and not through block_on, which would finish each one before the
  // next began.
  runtime::Runtime runtime(4);
  std::vector<std::future<Receipt>> sends;
  for (unsigned i = 0; i < 10; ++i) {
    // Each send opens its own signing connection, as the node's sender does.
    const auto mint = calls::mint(account(4), 1'000 + i);
    auto send = client.require_sender()->send_and_wait(*Address::parse(deployment().usdg), mint.calldata, 0);
    // use_future starts the coroutine and hands back a future at once. All ten are started before
    // the first get() below, so they compete for the same account's nonces.
    sends.push_back(boost::asio::co_spawn(runtime.executor(), std::move(send), boost::asio::use_future));
  }
  std::set<std::string> hashes;
  for (auto& send : sends) {
    // get() waits for this send and rethrows whatever it threw, so a failed send ends the test
    // here.
    const auto receipt = send.get();
    EXPECT_TRUE(receipt.succeeded());
    hashes.insert(hash_text(receipt.transaction_hash));
  }
  // The set drops duplicates, so ten entries mean ten different transactions.
  EXPECT_EQ(hashes.size(), 10u);
  // A rise of exactly ten shows that no send was lost, repeated or replaced by another with the
  // same nonce.
  EXPECT_EQ(sent_count(4), before + 10);
  // The mints are 1,000 to 1,009 units: 10 × 1,000 plus 0 + 1 + ... + 9 = 45 gives 10,045 on top
  // of the starting balance. A mint that was lost would show in the sum.
  EXPECT_EQ(runtime::block_on(client.read(calls::balance_of(account(4)))), U256(1'000'000'000'000ULL + 10'045));
}

}  // namespace
}  // namespace vortan::chain
