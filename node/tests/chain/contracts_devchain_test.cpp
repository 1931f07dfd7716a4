// The dev chain's contracts seen from the node's side: every call sits at the selector our Keccak
// computes from its signature, and raw calldata built by hand does what the node relies on.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "support/calldata.hpp"
#include "support/dev_chain.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::test_support {
namespace {

using nlohmann::json;

// The selector is eight hex digits without "0x", the form in which selector() returns it.
struct FixedSelector {
  std::string_view signature;
  std::string_view selector;
};

// The selectors are written out and not computed, so they pin the interface from outside our
// Keccak. A signature must be the canonical text: full type names such as uint64, no spaces and no
// parameter names, since one changed character gives another selector.
constexpr FixedSelector kInterface[] = {
    {"genesis()", "a7f0b3de"},
    {"periodLen()", "d8901d20"},
    {"windowLen()", "abe11093"},
    {"stepTiming(uint64)", "54d3a724"},
    {"getOrder(uint64)", "cdf9d07c"},
    {"getSlot(uint64,uint32)", "0cf7cd7a"},
    {"getOffer(address)", "eb75c410"},
    {"publicKey(uint64)", "aa10bb41"},
    {"periodSeed(uint64)", "eb7c4170"},
    {"rewardPool(uint64,uint64)", "aeaff693"},
    {"datasetSlots(address,address,uint64,uint64)", "f7808a31"},
    {"proven(address,address,uint64,uint64)", "5d789632"},
    {"getChallenge(uint64)", "9d7db5be"},
    {"balanceOf(address)", "70a08231"},
    {"allowance(address,address)", "dd62ed3e"},
    {"approve(address,uint256)", "095ea7b3"},
    {"transfer(address,uint256)", "a9059cbb"},
    {"mint(address,uint256)", "40c10f19"},
    {"postOffer(uint256,uint64,uint64,uint32,bool,string)", "358cfd28"},
    {"withdrawOffer()", "aa352ca4"},
    {"matchSlot(uint64,uint32,uint256,uint64,bytes32[],bytes32[])", "76415711"},
    {"placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)", "93250fa7"},
    {"cancelUnmatched(uint64)", "fb9588f2"},
    {"markPublic(uint64,bytes32)", "bd9f3f6e"},
    {"openPeriod(uint64)", "c95bc415"},
    {"submitProof(address,uint64,uint64,bytes,uint64,bytes)", "38356329"},
    {"settleRewards(uint64,uint64)", "d2d3b10d"},
    {"withdrawCollateral(uint64,uint32)", "d16f9066"},
    {"reportMissedProof(address,address,uint64,uint64)", "f4359dee"},
    {"openRetrieval(uint64,uint32,uint64,uint32)", "e26e6802"},
    {"answerRetrieval(uint64,bytes,bytes32[])", "e6816d33"},
    {"reportMissedRetrieval(uint64)", "77d3317d"},
};

TEST(ContractInterface, EverySelectorIsTheKeccakOfItsSignature) {
  for (const auto& call : kInterface) {
    EXPECT_EQ(selector(call.signature), call.selector) << call.signature;
  }
}

// An event's topic 0 is the whole 32-byte hash of its signature, where a function's selector is
// only the first four bytes.
std::string topic(std::string_view signature) { return hex::encode_prefixed(core::merkle::keccak256(signature)); }

// The form in which the endpoint returns an indexed integer: 64 digits padded with zeros on the
// left.
std::string hex_word(std::uint64_t value) { return "0x" + word(value); }

// The word at `index` of ABI data ("0x" and hex digits), as an integer of at most 64 bits.
std::uint64_t word_at(const std::string& data, std::size_t index) {
  // A word is 64 digits, and the last 16 hold its low 64 bits. For index 1 the read starts at 2 +
  // 64 + 48 = 114, past "0x", word 0 and the first 48 digits of word 1. If the data ends before
  // that point, substr throws std::out_of_range.
  return std::stoull(data.substr(2 + index * 64 + 48, 16), nullptr, 16);
}

// Returns the first match, or null when there is none. The pointer leads into the receipt, so the
// receipt must outlive it. Addresses are compared as text, so both must use the same letter case.
const json* find_log(const json& receipt, std::string_view address, const std::string& topic0) {
  for (const auto& log : receipt.at("logs")) {
    if (log.at("address") == address && log.at("topics").at(0) == topic0) return &log;
  }
  return nullptr;
}

using DevChainContracts = DevChainTest;

TEST_F(DevChainContracts, TheDeploymentIsLiveAndItsAccountsHoldUsdg) {
  EXPECT_EQ(deployment().chain_id, 412346u);
  // The endpoint answers with a hex quantity; stoull in base 16 accepts the "0x" in front.
  EXPECT_EQ(std::stoull(chain().rpc("eth_chainId").get<std::string>(), nullptr, 16), 412346u);
  EXPECT_EQ(deployment().rpc_url, "http://127.0.0.1:" + std::to_string(deployment().port));
  // "0x" is the endpoint's answer for an address without code.
  EXPECT_NE(chain().rpc("eth_getCode", json::array({deployment().market, "latest"})), "0x");
  EXPECT_LE(deployment().start_block, chain().block_number());

  EXPECT_EQ(word_at(chain().call(deployment().market, calldata("genesis()", {})), 0), deployment().genesis);
  EXPECT_EQ(word_at(chain().call(deployment().market, calldata("periodLen()", {})), 0), deployment().period_len);
  // Guards the index on the next line, which has no bounds check of its own.
  ASSERT_GE(deployment().accounts.size(), 2u);
  const auto& account = deployment().accounts[1];
  const auto balance = chain().call(deployment().usdg, calldata("balanceOf(address)", {address_word(account.address)}));
  EXPECT_EQ(word_at(balance, 0), 1'000'000'000'000u);  // 1,000,000 USDG of 6 decimals
}

TEST_F(DevChainContracts, RawPlaceOrderCalldataYieldsOrderPlacedWithItsIndexedTopics) {
  const auto& owner = deployment().accounts[1].address;
  // 64 digits of f are the largest uint256, so the approval covers whatever the order costs.
  const std::string all_ones(64, 'f');
  chain().send_transaction(owner, deployment().usdg,
                           calldata("approve(address,uint256)", {address_word(deployment().market), all_ones}));

  // price, duration, shard_bytes, k, then the offsets of roots, leaf counts and manifest (from the
  // start of the arguments), then each tail: count and items, count and items, length and bytes.
  const std::string roots = word(3) + word(0x11) + word(0x22) + word(0x33);
  const std::string leaf_counts = word(3) + word(40) + word(40) + word(40);
  // Bytes are padded on the right: "c0ffee" is 6 digits, and 58 zeros fill the word of 64. The
  // length word before it says that only 3 bytes count.
  const std::string manifest = word(3) + "c0ffee" + std::string(58, '0');
  // The seven head words take 7 × 32 = 224 bytes, so the roots start at 224. They fill four words,
  // 128 bytes, which puts the leaf counts at 352 and, after four more words, the manifest at 480.
  // Adding a root or a parameter moves every later offset.
  const std::string data = calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
                                    {word(1'000'000), word(20), word(1280), word(1), word(7 * 32),
                                     word(7 * 32 + 4 * 32), word(7 * 32 + 8 * 32), roots, leaf_counts, manifest});
  const json receipt = chain().send_transaction(owner, deployment().market, data);

  const std::string signature =
      "OrderPlaced(uint64,address,uint256,uint64,uint64,uint64,uint64,uint32,uint32,bytes)";
  const json* log = find_log(receipt, deployment().market, topic(signature));
  // The receipt is printed on failure because it shows which logs were emitted instead. The
  // assertion also guards the dereference below.
  ASSERT_NE(log, nullptr) << receipt.dump();
  const auto& topics = log->at("topics");
  // Topic 0 is the signature's hash, followed by the two indexed parameters, the order id and the
  // owner. The other parameters are in the data.
  ASSERT_EQ(topics.size(), 3u);
  EXPECT_EQ(topics[1], hex_word(1));
  EXPECT_EQ(topics[2], "0x" + address_word(owner));
  const std::string fields = log->at("data").get<std::string>();
  // price, duration, step, checks, shard_bytes, k, n, then the manifest's offset, length and bytes.
  EXPECT_EQ(word_at(fields, 0), 1'000'000u);
  EXPECT_EQ(word_at(fields, 1), 20u);
  // The step of 2 and the 10 checks are not in the calldata; the contract supplies them. Together
  // they span the duration: 2 × 10 = 20.
  EXPECT_EQ(word_at(fields, 2), 2u);
  EXPECT_EQ(word_at(fields, 3), 10u);
  EXPECT_EQ(word_at(fields, 4), 1280u);
  EXPECT_EQ(word_at(fields, 5), 1u);
  EXPECT_EQ(word_at(fields, 6), 3u);
  // Offsets count from the start of the data. Seven fixed fields and the offset itself make eight
  // words, so the manifest's length is at byte 256, word 8, and its bytes begin at word 9.
  EXPECT_EQ(word_at(fields, 7), 8u * 32u);
  EXPECT_EQ(word_at(fields, 8), 3u);
  // Character 2 + 9 × 64 = 578 is where word 9 begins, and three bytes are six digits. The padding
  // after them is not compared.
  EXPECT_EQ(fields.substr(2 + 9 * 64, 6), "c0ffee");

  const std::string order = chain().call(deployment().market, calldata("getOrder(uint64)", {word(1)}));
  // The owner is the first word of the returned order; substr(2, 64) skips "0x" and takes that
  // word alone.
  EXPECT_EQ(order.substr(2, 64), address_word(owner));
}

TEST_F(DevChainContracts, AnUnknownOrderRevertsWithTheOrderNotFoundSelector) {
  try {
    chain().call(deployment().market, calldata("getOrder(uint64)", {word(99)}));
    // FAIL leaves the test at once. An exception of another type isn't caught below and fails the
    // test as well.
    FAIL() << "getOrder of an unknown order answered";
  } catch (const RpcError& error) {
    // The error has no arguments, so the revert data is the four-byte selector and nothing more.
    EXPECT_EQ(error.data(), "0x" + selector("OrderNotFound()"));
    // The node finds the refusal by its selector in the endpoint's message, too.
    EXPECT_NE(std::string(error.what()).find(selector("OrderNotFound()")), std::string::npos) << error.what();
  }
}

TEST_F(DevChainContracts, APeriodOpensOnceTheChainHasMovedIntoIt) {
  // Integer division counts the full periods since genesis. With a genesis of 1000 and a length of
  // 600, a timestamp of 2500 gives 1500 / 600 = 2, and period 3 is the first that can't be opened
  // yet.
  const auto current = (chain().latest_timestamp() - deployment().genesis) / deployment().period_len;
  const auto open_next = calldata("openPeriod(uint64)", {word(current + 1)});
  const auto& caller = deployment().accounts[2].address;
  try {
    chain().send_transaction(caller, deployment().market, open_next);
    FAIL() << "a period that has not begun was opened";
  } catch (const RpcError& error) {
    EXPECT_EQ(error.data(), "0x" + selector("TooEarly()"));
  }

  // A whole period's length added to any point of the current period lands in the next one,
  // however far the current one had got. Mining a block then puts the new time on the chain.
  chain().increase_time(deployment().period_len);
  chain().mine();
  // The same calldata that was refused above, so only the passing of time can explain the
  // different result.
  const json receipt = chain().send_transaction(caller, deployment().market, open_next);
  const json* log = find_log(receipt, deployment().market, topic("PeriodOpened(uint64,bytes32)"));
  ASSERT_NE(log, nullptr) << receipt.dump();
  EXPECT_EQ(log->at("topics")[1], hex_word(current + 1));
  // The seed isn't known in advance, so the test only asks that it is not 64 zeros.
  EXPECT_NE(log->at("data"), "0x" + std::string(64, '0'));
}

}  // namespace
}  // namespace vortan::test_support
