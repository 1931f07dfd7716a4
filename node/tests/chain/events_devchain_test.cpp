// The node's event decoder on logs the dev chain's market and token really emit: an order placed,
// made public and cancelled, a period opened, and the token transfer that paid for the order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/events.hpp"
#include "chain/rpc_values.hpp"
#include "support/calldata.hpp"
#include "support/dev_chain.hpp"

namespace vortan::test_support {
namespace {

using nlohmann::json;
namespace chain_ns = chain;
namespace events = chain::events;

// Each log goes through the node's own reader, so these tests cover the path from the endpoint's
// JSON to the decoded event. The order of the receipt is kept.
std::vector<chain_ns::Log> logs_of(const json& receipt) {
  std::vector<chain_ns::Log> logs;
  for (const auto& log : receipt.at("logs")) logs.push_back(chain_ns::rpc_values::read_log(log));
  return logs;
}

// The one market event of that name among the receipt's logs, decoded by the name the node finds.
events::MarketEvent market_event(const json& receipt, const std::string& market, std::string_view name) {
  std::optional<events::MarketEvent> found;
  for (const auto& log : logs_of(receipt)) {
    // A receipt can also hold the token's logs, which are passed over by address. A log without
    // topics is skipped because the next line reads topic 0.
    if (log.address.text() != market || log.topics.empty()) continue;
    if (chain_ns::abi::event_name(log.topics[0]) != name) continue;
    // A second event of that name fails the test but doesn't stop the loop, and the later one is
    // returned.
    EXPECT_FALSE(found.has_value()) << name << " twice";
    found = events::decode_market_log(name, log.topics, log.data);
  }
  // Thrown and not asserted, because gtest's fatal assertions work only in functions that return
  // void. An event that decode_market_log leaves empty ends here too.
  if (!found) throw std::runtime_error(std::string(name) + " not emitted: " + receipt.dump());
  return *found;
}

using DevChainEvents = DevChainTest;

TEST_F(DevChainEvents, AnOrdersLifeDecodesIntoItsStoredRows) {
  const auto& owner = deployment().accounts[1].address;
  const auto& market = deployment().market;
  // Without this approval the market couldn't collect the payment, and placeOrder would revert.
  chain().send_transaction(owner, deployment().usdg,
                           calldata("approve(address,uint256)", {address_word(market), std::string(64, 'f')}));

  const std::string roots = word(3) + word(0x11) + word(0x22) + word(0x33);
  const std::string leaf_counts = word(3) + word(40) + word(40) + word(40);
  const std::string manifest = word(3) + "c0ffee" + std::string(58, '0');
  // The head is seven words, so the three tails start at bytes 224, 352 and 480.
  const json placed = chain().send_transaction(
      owner, market,
      calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
               {word(1'000'000), word(20), word(1280), word(1), word(7 * 32), word(7 * 32 + 4 * 32),
                word(7 * 32 + 8 * 32), roots, leaf_counts, manifest}));

  // std::get throws if the name was decoded into a different event type, which would end the test.
  const auto order = std::get<events::OrderPlaced>(market_event(placed, market, "OrderPlaced"));
  EXPECT_EQ(order.order_id, 1u);
  EXPECT_EQ(order.owner.text(), owner);
  EXPECT_EQ(order.manifest, (chain_ns::Bytes{0xc0, 0xff, 0xee}));
  const auto row = events::event_row(order);
  EXPECT_EQ(row.order_id, 1u);
  EXPECT_EQ(row.owner->text(), owner);
  // The order id and owner are columns of the row and don't appear in the JSON, and neither does
  // the manifest. The price is a string while the 64-bit and smaller fields are numbers; the keys
  // are in ascending order.
  EXPECT_EQ(row.data, R"({"checks":10,"duration":20,"k":1,"n":3,"price":"1000000","shard_bytes":1280,"step":2})");

  // The order's payment left the owner for the market through the token.
  bool paid = false;
  for (const auto& log : logs_of(placed)) {
    // A Transfer has three topics: its signature's hash, the sender and the recipient. Logs of the
    // market and token logs with another topic count are left out before decoding.
    if (log.address.text() != deployment().usdg || log.topics.size() != 3) continue;
    const auto transfer = events::decode_log<events::Transfer>(log.topics, log.data);
    if (transfer.from.text() == owner && transfer.to.text() == market) paid = transfer.value > 0;
  }
  EXPECT_TRUE(paid) << placed.dump();

  const std::string file_key(64, 'a');
  const json made_public =
      chain().send_transaction(owner, market, calldata("markPublic(uint64,bytes32)", {word(1), file_key}));
  const auto marked = std::get<events::MarkedPublic>(market_event(made_public, market, "MarkedPublic"));
  EXPECT_EQ(marked.order_id, 1u);
  EXPECT_EQ(chain_ns::hash_text(marked.file_key), "0x" + file_key);
  // The file key is in the decoded event but not in the stored row, whose JSON is empty.
  EXPECT_EQ(events::event_row(marked).data, "{}");

  const json cancelled = chain().send_transaction(owner, market, calldata("cancelUnmatched(uint64)", {word(1)}));
  const auto cancel = std::get<events::OrderCancelled>(market_event(cancelled, market, "OrderCancelled"));
  EXPECT_EQ(cancel.order_id, 1u);
  // No slot was matched, so all three are cancelled.
  EXPECT_EQ(cancel.slots, 3u);
  EXPECT_GT(cancel.refund, 0);
  // The expected text is built from the decoded refund, so the test fixes the format without
  // fixing the amount the contract returns.
  EXPECT_EQ(events::event_row(cancel).data,
            R"({"refund":")" + chain_ns::amount_text(cancel.refund) + R"(","slots":3})");
}

TEST_F(DevChainEvents, APeriodOpeningCarriesItsSeed) {
  const auto current = (chain().latest_timestamp() - deployment().genesis) / deployment().period_len;
  // The next period can't be opened until the chain's time has reached it, so the clock moves and
  // a block is mined before the call.
  chain().increase_time(deployment().period_len);
  chain().mine();
  const json receipt = chain().send_transaction(deployment().accounts[2].address, deployment().market,
                                                calldata("openPeriod(uint64)", {word(current + 1)}));
  const auto opened = std::get<events::PeriodOpened>(market_event(receipt, deployment().market, "PeriodOpened"));
  EXPECT_EQ(opened.period, current + 1);
  // Hash{} is 32 zero bytes. The real seed can't be foretold, so the expected row below is built
  // from the decoded one.
  EXPECT_NE(opened.seed, chain_ns::Hash{});
  EXPECT_EQ(events::event_row(opened).data, R"({"period":)" + std::to_string(current + 1) + R"(,"seed":")" +
                                                chain_ns::hash_text(opened.seed) + R"("})");
}

}  // namespace
}  // namespace vortan::test_support
