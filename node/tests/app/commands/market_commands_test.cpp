// The market and status commands over a real database with the chain out of reach (the stored
// timing copy in use), run through the node's command table: the key figures with and without a
// wallet, the order book's order and counts, the price history, the wallet's money movements, the
// network constants, the link opener's check and the quote's argument and price checks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/error.hpp"
#include "api/views/files.hpp"
#include "base/error.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "base/units.hpp"
#include "features/chain_sync/repo.hpp"
#include "features/market_data/service.hpp"
#include "features/wallet/service.hpp"
#include "store/db/settings.hpp"
#include "support/bridge_fixture.hpp"
#include "support/error_of.hpp"
#include "support/node_commands.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "support/view_node.hpp"
#include "support/wallet_texts.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::commands::market_commands_test {
namespace {

using nlohmann::json;
using runtime::block_on;
using test_support::wallet_texts::kMetamask;
namespace sync = features::chain_sync;

// The clock's fixed time in seconds. Expected values are counted from it: an event with the
// default time of 10 seconds earlier shows as 999990, and the 24-hour window opens at 1,000,000 -
// 86,400 = 913,600.
constexpr std::int64_t kNow = 1'000'000;
const std::string kOther = "0x4000000000000000000000000000000000000004";
const std::string kProvider = "0x5000000000000000000000000000000000000005";
const std::string kZero = "0x0000000000000000000000000000000000000000";
// The largest unsigned 128-bit value, 2^128 - 1. One more unit no longer fits, so the totals are
// tested for stopping here and the quote for refusing a price ten times as large.
const std::string kMaxAmount = "340282366920938463463374607431768211455";

// Each test starts with a database in its own folder and a chain that cannot be reached, so what
// the commands report comes from the rows the test seeds, the timing stored in SetUp and built-in
// fallbacks. The helpers write those rows, and run() or failure() then reads them back through the
// command table.
class MarketCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stored timing stands in for the chain's answer. Its second and third numbers come back
    // as period_len 100 and window_len 10; with the row gone, get_network_params fails.
    block_on(db::kv_set(node->pool, "chain.timing", "1000,100,10"));
    // The service shares the node's pool and clock, so it sees the rows a test seeds and measures
    // its 24 hours back from kNow.
    node->market =
        std::make_shared<features::market_data::MarketDataService>(node->pool, node->chain_sync, node->clock);
  }

  // Runs the command to its end and returns its answer. Without a request the command receives
  // JSON null, which commands without arguments accept and open_url refuses.
  json run(std::string_view name, const json& req = nullptr) {
    return block_on(test_support::on_node::command(*node, name, req));
  }
  // The counterpart of run() for a command that must fail: it hands back the error, so that its
  // kind and text can be compared.
  NodeError failure(std::string_view name, const json& req = nullptr) {
    return test_support::error_of(test_support::on_node::command(*node, name, req));
  }
  // Makes kMetamask the node's wallet from its address alone; no private key or password is
  // involved. Tests that skip this call check what a node without a wallet shows.
  void use_wallet() {
    block_on(features::wallet::service::save_browser_wallet(*node->wallet, *hex::Address::parse(kMetamask)));
  }

  // Stores an offer whose capacity (1,000,000), longest duration (1000) and tolerance (500) are
  // fixed; just the fields that decide listing and order vary. The price stays text, so a test can
  // also store one that is not a number.
  void offer(const std::string& provider, std::string price, bool auto_match, std::int64_t posted_at,
             bool active = true) {
    const sync::OfferTerms terms{std::move(price), "ep", 1'000'000, 1000, 500, auto_match, active};
    // The lambda captures nothing: provider, terms and time are handed to run() as arguments and
    // reach the lambda together with the connection.
    block_on(node->pool.run([](db::Connection& c, const std::string& p, const sync::OfferTerms& t,
                               std::int64_t at) { sync::upsert_offer(c, p, t, at); },
                            provider, terms, posted_at));
  }
  // An order with one slot per status, each slot served by `provider`.
  void order(std::uint64_t id, const std::string& owner, std::string price, std::string per_check, std::uint64_t step,
             std::uint64_t checks, const std::vector<std::uint8_t>& statuses, std::uint64_t shard_bytes = 4096,
             std::optional<std::string> provider = std::nullopt) {
    // The number of statuses is also the order's n, so an order's slots and its total cost follow
    // from the one list: three statuses at 10 per check and 5 checks lock 10 · 5 · 3 = 150.
    const auto n = static_cast<std::uint32_t>(statuses.size());
    // Every order lasts 100 and has k = 1. Its time is 500 plus its id, so a higher id means a
    // later order: order 10 is placed at 510 and order 12 at 512.
    test_support::seed_order(
        node->pool, id,
        sync::OrderTerms{owner, std::move(price), std::move(per_check), 100, shard_bytes, step, checks, 1, n},
        500 + static_cast<std::int64_t>(id));
    for (std::uint32_t i = 0; i < n; ++i) {
      sync::SlotState slot;
      slot.order_id = id;
      slot.slot = i;
      slot.root = "0x01";
      slot.leaf_count = 128;
      // Waiting slots get the provider as well, so a count of a provider's contracts has to go by
      // the status and not by whether a provider is set.
      slot.provider = provider;
      // The tests use 0 for a waiting slot, 1 for a running one, 2 for a degraded one and 3 for a
      // cancelled one.
      slot.status = statuses[i];
      slot.collateral = "0";
      test_support::seed_slot(node->pool, slot);
    }
  }
  // Events are given oldest first: each one a block later than the one before.
  void event(std::string name, std::optional<std::uint64_t> order_id, std::optional<std::string> owner,
             std::optional<std::string> provider, std::string data, std::int64_t ts = kNow - 10) {
    // The counter gives each event its own block and transaction hash. The fifth event of a test
    // is in block 5 with hash 0xtx5, which lets the activity test tell by number which events were
    // shown. Inserting an event in the middle of a test shifts the numbers after it.
    ++block_;
    test_support::seed_event(node->pool, {block_, 0, "0xtx" + std::to_string(block_), std::move(name), order_id,
                                          std::move(owner), std::move(provider), std::move(data), ts});
  }

  // The order of these members matters: the node's initialiser uses the folder and the clock, so
  // both are declared first. Destruction runs the other way, and the fixture lets go of the node
  // before the folder.
  vortan::testing::TempDir dir;
  // The time stays at kNow while the commands run, which is why updated_at and the edge of the
  // 24-hour window can be checked to the second.
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(kNow, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<NodeState> node = test_support::open_view_node(dir.path(), test_support::unreachable_chain(), clock);
  std::uint64_t block_ = 0;
};

// ---------------------------------------------------------------------------------- key figures

// The figures of a node whose endpoint never answered: not online, and the endpoint's word (none
// answer yet, or none at all, as other nodes of the run found it) taken out for the rest to compare.
void expect_no_answer_yet(json& figures) {
  // Reading the value as a string also requires the key to be there: at() throws when it is
  // missing.
  const std::string endpoint = figures.at("endpoint");
  EXPECT_TRUE(endpoint == "unknown" || endpoint == "not_answering") << endpoint;
  // This changes the caller's object. It has to happen after the key check, which wants the full
  // answer, and before the comparison of the whole text, which leaves the endpoint out.
  figures.erase("endpoint");
}

// The database holds a running contract and a payment, both of another address. Without a wallet
// none of it may be counted.
TEST_F(MarketCommands, KeyFiguresWithoutAWallet) {
  order(1, kOther, "1000", "10", 1, 5, {1, 0}, 4096, kOther);
  event("PaymentReleased", 1, std::nullopt, kOther, R"({"amount":"30","kind":1})");
  json figures = run("get_kpis");
  test_support::expect_command_keys(figures, "get_kpis");
  expect_no_answer_yet(figures);
  // Comparing the whole text also fixes the types: amounts are strings, counts are numbers and a
  // missing price is null. The keys come out in alphabetical order because the JSON library keeps
  // them sorted.
  EXPECT_EQ(figures.dump(),
            R"({"active_contracts_provider":0,"active_contracts_renter":0,"active_files":0,"market_price":null,)"
            R"("market_price_source":"none","online":false,"peers":0,"total_compensated":"0","total_earned":"0",)"
            R"("total_speed_reward":"0","total_spent":"0"})");
}

// Each figure picks its rows by the wallet's role. As owner it has spending, files, renter
// contracts and compensation; as provider it has its own contracts and payments. Orders and events
// of others are mixed in to show that they are left out.
TEST_F(MarketCommands, KeyFiguresOfTheWallet) {
  use_wallet();
  order(1, kMetamask, "1000", "10", 1, 5, {1, 1, 0});                  // 2 running; locks 10 · 5 · 3
  order(2, kMetamask, "1000", "7", 1, 2, {0, 2});                      // waiting and degraded: a file, no contract; 28
  order(3, kMetamask, "1000", "1", 1, 1, {3, 3, 3});                   // cancelled: no file; 3
  order(4, kOther, "2000", "1", 1, 1, {1, 0, 1, 1}, 4096, kMetamask);  // served by the wallet: 3 running
  // This match inside the last 24 hours gives the market price: order 1's price of 1000, with
  // matched_24h as its source. The running slots of order 4, at 2000, have no such event and do
  // not count towards it.
  event("SlotMatched", 1, std::nullopt, kProvider, R"({"collateral":"1"})");
  // Both parts go to the owner as compensation, 5 + 7 = 12. The refund part is not also taken off
  // the spending.
  event("Slashed", 1, kMetamask, kProvider, R"({"amount_to_owner":"5","refund_to_owner":"7"})");
  event("Slashed", 4, kOther, kMetamask, R"({"amount_to_owner":"100","refund_to_owner":"100"})");  // slashed, not paid
  event("OrderCancelled", 3, kMetamask, std::nullopt, R"({"refund":"20"})");
  event("OrderCancelled", 3, kMetamask, std::nullopt, R"({"refund":"1"})");
  event("PaymentReleased", 4, std::nullopt, kMetamask, R"({"amount":"30","kind":1})");
  // A kind given as text still counts as earned, but not as speed reward. The three payments earn
  // 30 + 40 + 50 = 120, while the reward is the 30 whose kind is the number 1.
  event("PaymentReleased", 4, std::nullopt, kMetamask, R"({"amount":"40","kind":"1"})");
  event("PaymentReleased", 4, std::nullopt, kMetamask, R"({"amount":"50","kind":2})");
  event("PaymentReleased", 4, std::nullopt, kProvider, R"({"amount":"999","kind":1})");  // another provider's

  json figures = run("get_kpis");
  expect_no_answer_yet(figures);
  // The spending is 150 + 28 + 3 = 181 for the three own orders, the cancelled one included, less
  // the refunds of 20 and 1: 160.
  EXPECT_EQ(figures.dump(),
            R"({"active_contracts_provider":3,"active_contracts_renter":2,"active_files":2,"market_price":"1000",)"
            R"("market_price_source":"matched_24h","online":false,"peers":0,"total_compensated":"12",)"
            R"("total_earned":"120","total_speed_reward":"30","total_spent":"160"})");

  // Each refund is taken off on its own and never below nothing.
  event("OrderCancelled", 3, kMetamask, std::nullopt, R"({"refund":"1000"})");
  // From 160 the refund of 1000 leads to 0, and this one finds nothing left to reduce. An unsigned
  // amount taken below zero would wrap round to a huge one.
  event("OrderCancelled", 3, kMetamask, std::nullopt, R"({"refund":"5"})");
  EXPECT_EQ(run("get_kpis").at("total_spent"), "0");
}

// The key figures count every event of the wallet, however many: a provider paid every period
// for a year has tens of thousands of payments.
TEST_F(MarketCommands, KeyFigureTotalsCountEveryEvent) {
  use_wallet();
  order(1, kMetamask, "1000", "10", 1, 5, {1, 1});
  order(4, kOther, "2000", "1", 1, 1, {1}, 4096, kMetamask);
  // Adds many equal events with one statement, as single inserts would be slow at this number.
  // Owner and provider are SQL expressions, so NULL or a call of lower() can be passed, while name
  // and data are put between quotes as they are and must not contain a single quote.
  const auto many = [&](int count, const std::string& name, std::uint64_t order_id, const std::string& owner,
                        const std::string& provider, const std::string& data) {
    // The recursive query counts from 1 to the given number, and each number is added to the
    // highest block stored so far. Later calls therefore continue after earlier ones and no two
    // events share a block; COALESCE starts from 0 when the table is empty.
    test_support::execute_sql(
        node->pool,
        "INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) + ") "
        "SELECT (SELECT COALESCE(MAX(block), 0) FROM chain_events) + i, 0, '0xt', '" + name + "', " +
            std::to_string(order_id) + ", " + owner + ", " + provider + ", '" + data + "', " +
            std::to_string(kNow - 10) + " FROM n");
  };
  const std::string me = "lower('" + kMetamask + "')";
  // All three counts lie a little above 10,000, so a total that stopped at 10,000 rows would come
  // out too small in each figure.
  many(10'050, "PaymentReleased", 4, "NULL", me, R"({"amount":"3","kind":1})");
  many(10'020, "PaymentReleased", 4, "NULL", me, R"({"amount":"2","kind":0})");
  many(10'001, "Slashed", 1, me, "NULL", R"({"amount_to_owner":"5","refund_to_owner":"7"})");
  const json figures = run("get_kpis");
  // 10,050 payments of 3 make 30,150 and 10,020 payments of 2 make 20,040, together 50,190. The
  // speed reward below takes just the first group, whose kind is 1.
  EXPECT_EQ(figures.at("total_earned"), "50190");
  EXPECT_EQ(figures.at("total_speed_reward"), "30150");
  // 10,001 events at 5 + 7 = 12 each.
  EXPECT_EQ(figures.at("total_compensated"), "120012");
}

// A sum that does not fit in 128 bits has to stay at the largest amount. Wrapping would be easy to
// miss otherwise: the largest amount plus 1 would read as 0.
TEST_F(MarketCommands, KeyFigureTotalsStopAtTheLargestAmount) {
  use_wallet();
  // Two slots at the largest price per check overflow within this one order's cost; order 2 then
  // overflows the sum over the orders.
  order(1, kMetamask, "1", kMaxAmount, 1, 1, {1, 1});
  order(2, kMetamask, "1", kMaxAmount, 1, 1, {1});
  event("Slashed", 1, kMetamask, kProvider, R"({"amount_to_owner":")" + kMaxAmount + R"(","refund_to_owner":"1"})");
  // Order 4 is not stored in this test. The payment counts all the same, since it is matched by
  // its provider and not through the order.
  event("PaymentReleased", 4, std::nullopt, kMetamask, R"({"amount":")" + kMaxAmount + R"(","kind":1})");
  event("PaymentReleased", 4, std::nullopt, kMetamask, R"({"amount":"2","kind":1})");
  const json figures = run("get_kpis");
  EXPECT_EQ(figures.at("total_spent"), kMaxAmount);
  EXPECT_EQ(figures.at("total_compensated"), kMaxAmount);
  EXPECT_EQ(figures.at("total_earned"), kMaxAmount);
  EXPECT_EQ(figures.at("total_speed_reward"), kMaxAmount);
}

// ---------------------------------------------------------------------------------- order book

TEST_F(MarketCommands, EmptyOrderBook) {
  // An empty market is an answer and not an error: the lists are empty, the price is null and its
  // source is none.
  const json book = run("get_order_book", json{{"min_duration", 30}});
  EXPECT_EQ(book.dump(), R"({"market_price":null,"market_price_source":"none","matched_bytes_24h":0,"offers":[],)"
                         R"("open_orders":[],"updated_at":)" +
                             std::to_string(kNow) + "}");
  test_support::expect_command_keys(book, "get_order_book");
}

// Offers are listed cheapest first and, at the same price, the earlier one first. Open orders go
// the other way: highest price first and, at the same price, the later one first.
TEST_F(MarketCommands, OrderBookOrderAndCounts) {
  // The price of 100 next to 20 shows that prices are compared as numbers; as text, 100 would come
  // before 20.
  offer("0x00000000000000000000000000000000000000a1", "100", true, 5);
  offer("0x00000000000000000000000000000000000000a2", "20", true, 9);
  offer("0x00000000000000000000000000000000000000a3", "20", true, 3);
  offer("0x00000000000000000000000000000000000000a4", "5", false, 1);        // not matched automatically
  offer("0x00000000000000000000000000000000000000a5", "abc", true, 7);       // reads as price 0
  offer("0x00000000000000000000000000000000000000a6", "1", true, 1, false);  // withdrawn
  order(10, kOther, "300", "1", 1, 1, {0, 0, 1, 1}, 1000);
  order(11, kOther, "500", "1", 1, 1, {1, 1}, 2000);  // every slot running: not open
  order(12, kOther, "300", "1", 1, 1, {0}, 3000);
  // One waiting slot is enough to keep an order open, whatever state its other slots are in.
  order(13, kOther, "900", "1", 1, 1, {0, 1, 2}, 4000);
  event("SlotMatched", 10, std::nullopt, kProvider, "{}", kNow - 100);
  event("SlotMatched", 12, std::nullopt, kProvider, "{}", kNow - 86'400);  // the window's first second
  event("SlotMatched", 13, std::nullopt, kProvider, "{}", kNow - 86'401);  // before it
  event("SlotMatched", 99, std::nullopt, kProvider, "{}", kNow - 50);      // an order not mirrored
  event("SlotMatched", std::nullopt, std::nullopt, kProvider, "{}", kNow - 40);

  const json book = run("get_order_book");
  std::vector<std::string> providers;
  // An address is 42 characters long with its 0x, so the part from position 40 is its last two
  // digits.
  for (const auto& entry : book.at("offers")) providers.push_back(entry.at("provider").get<std::string>().substr(40));
  // The unreadable price counts as 0 and leads, then come the two at 20 by their times 3 and 9,
  // then 100. The offers a4 and a6 are missing because one is not matched automatically and the
  // other is withdrawn.
  EXPECT_EQ(providers, (std::vector<std::string>{"a5", "a3", "a2", "a1"}));
  EXPECT_EQ(book.at("offers").at(1).dump(),
            R"({"auto_match":true,"capacity_bytes":1000000,"max_duration":1000,"posted_at":3,"price":"20",)"
            R"("provider":"0x00000000000000000000000000000000000000a3","tolerance_bps":500})");

  std::vector<std::string> open;
  for (const auto& entry : book.at("open_orders")) open.push_back(entry.at("order_id"));
  EXPECT_EQ(open, (std::vector<std::string>{"13", "12", "10"}));
  EXPECT_EQ(book.at("open_orders").at(2).dump(),
            R"({"duration":100,"open_slots":2,"order_id":"10","owner":")" + kOther +
                R"(","placed_at":510,"price":"300","shard_bytes":1000,"total_slots":4})");
  // Each match adds the shard size of its order: 1000 for order 10 and 3000 for order 12. Order 13
  // was matched one second too early, and the events without a stored order have no size to add.
  EXPECT_EQ(book.at("matched_bytes_24h"), 1000 + 3000);
  // The day's matches, weighted by their shard sizes: both at 300.
  EXPECT_EQ(book.at("market_price"), "300");
  EXPECT_EQ(book.at("market_price_source"), "matched_24h");
  test_support::expect_command_keys(book, "get_order_book");
}

// Each match of a stored order gives one point, with the event's time and the order's price. Order
// 10 is matched twice and appears twice, and the points are far older than a day, so the 24-hour
// window does not apply here.
TEST_F(MarketCommands, PriceHistoryOldestFirst) {
  EXPECT_EQ(run("get_price_history"), json::array());
  order(10, kOther, "300", "1", 1, 1, {1, 1});
  order(12, kOther, "700", "1", 1, 1, {1});
  event("SlotMatched", 10, std::nullopt, kProvider, "{}", 100);
  event("SlotMatched", 99, std::nullopt, kProvider, "{}", 200);  // not mirrored: no point
  event("SlotMatched", 10, std::nullopt, kProvider, "{}", 300);
  event("SlotMatched", 12, std::nullopt, kProvider, "{}", 400);
  event("SlotMatched", std::nullopt, std::nullopt, kProvider, "{}", 500);
  event("PaymentReleased", 12, std::nullopt, kProvider, "{}", 600);
  const json history = run("get_price_history");
  EXPECT_EQ(history.dump(), R"([{"at":100,"price":"300"},{"at":300,"price":"300"},{"at":400,"price":"700"}])");
  test_support::expect_command_keys(history, "get_price_history");
}

// ---------------------------------------------------------------------------------- wallet activity

TEST_F(MarketCommands, WalletActivityWithoutAWalletIsEmpty) {
  // The transfer concerns an address that is not the node's wallet yet, so there is something to
  // list wrongly.
  event("Transfer", std::nullopt, kZero, kMetamask,
        R"({"from":")" + kZero + R"(","to":")" + kMetamask + R"(","value":"5"})");
  EXPECT_EQ(run("list_wallet_activity"), json::array());
}

// One event of each sort is stored, and the result is compared line by line, newest first. The
// hash numbers tell what is left out: 2 and 3 (transfers with the market), 8 (a penalty of the
// wallet as provider) and 16 (an accepted proof).
TEST_F(MarketCommands, WalletActivityKinds) {
  use_wallet();
  const std::string market = node->config.chain.market.text();
  // Puts both addresses in the event's columns and in its data, as the activity needs to know the
  // direction and the other party.
  auto transfer = [&](const std::string& from, const std::string& to, const std::string& value) {
    event("Transfer", std::nullopt, from, to,
          R"({"from":")" + from + R"(","to":")" + to + R"(","value":")" + value + R"("})");
  };
  order(10, kMetamask, "1000", "10", 2, 5, {0, 0, 0});
  order(11, kMetamask, "1000", "6", 1, 4, {0, 0});

  transfer(kZero, kMetamask, "1000");  // a mint
  transfer(kMetamask, market, "150");  // the order's escrow: shown by OrderPlaced instead
  transfer(market, kMetamask, "20");   // and a refund's, shown by OrderCancelled
  transfer(kMetamask, kOther, "5");
  // A transfer to oneself is shown once, as received, with the wallet itself as the other party.
  transfer(kMetamask, kMetamask, "7");
  event("Transfer", std::nullopt, kMetamask, kOther, R"({"to":")" + kOther + R"(","value":"3"})");  // no sender
  event("Slashed", 10, kMetamask, kProvider, R"({"amount_to_owner":"5","refund_to_owner":"7"})");
  event("Slashed", 20, kOther, kMetamask, R"({"amount_to_owner":"5","refund_to_owner":"7"})");
  event("SlotMatched", 20, std::nullopt, kMetamask, R"({"collateral":"77"})");
  // The data names no refund, so the entry is still shown, with the amount 0.
  event("OrderCancelled", 10, kMetamask, std::nullopt, R"({"slots":1})");
  event("PaymentReleased", 20, std::nullopt, kMetamask, R"({"amount":"30","kind":0})");
  event("CollateralWithdrawn", 20, std::nullopt, kMetamask, R"({"collateral":"77","unpaid":"0"})");
  event("OrderPlaced", 10, kMetamask, std::nullopt,
        R"({"checks":5,"duration":100,"k":1,"n":3,"price":"1000","shard_bytes":4096,"step":2})");
  // No schedule in the data: the mirrored order's, with its price per check.
  event("OrderPlaced", 11, kMetamask, std::nullopt, R"({"duration":100,"n":2,"price":"1000","shard_bytes":4096})");
  // Neither a schedule nor a mirrored order: the cost follows from the price and the duration.
  event("OrderPlaced", 98, kMetamask, std::nullopt,
        R"({"duration":250,"n":3,"price":"5000000000","shard_bytes":1000000000000,"step":-1,"checks":4})");
  event("ProofAccepted", std::nullopt, kMetamask, kProvider, R"({"period":3,"step":1})");

  // The expected cost of order 98 comes from the same function the views use, with no schedule and
  // a price per check of 0. The step of -1 in that event makes its schedule unusable even though
  // it names a number of checks.
  const auto derived = api::views::order_total_cost(100, std::nullopt, "5000000000", "0", 1'000'000'000'000, 250, 3);
  ASSERT_NE(derived, 0u);
  // Builds the exact text of one entry. The counterparty is passed as ready JSON, either null or
  // an address already in quotes, so it gets no quotes here.
  auto item = [](std::string amount, std::string counterparty, std::string kind, int tx) {
    return R"({"amount":")" + amount + R"(","at":999990,"counterparty":)" + counterparty + R"(,"kind":")" + kind +
           R"(","token":"USDG","tx_hash":"0xtx)" + std::to_string(tx) + R"("})";
  };
  const std::string other = "\"" + kOther + "\"";
  const std::string self = "\"" + kMetamask + "\"";
  // The order costs are the derived one, then 6 · 4 · 2 = 48 for order 11 and 10 · 5 · 3 = 150 for
  // order 10. The compensation is 5 + 7 = 12, and the mint has no counterparty because its sender
  // is the zero address.
  const std::vector<std::string> expected = {
      item(units::u128_text(derived), "null", "order_locked", 15),
      item("48", "null", "order_locked", 14),
      item("150", "null", "order_locked", 13),
      item("77", "null", "collateral_returned", 12),
      item("30", "null", "payment", 11),
      item("0", "null", "refund", 10),
      item("77", "null", "collateral_locked", 9),
      item("12", "null", "compensation", 7),
      item("3", other, "sent", 6),
      item("7", self, "received", 5),
      item("5", other, "sent", 4),
      item("1000", "null", "received", 1),
  };

  const json activity = run("list_wallet_activity");
  std::vector<std::string> shown;
  for (const auto& entry : activity) shown.push_back(entry.dump());
  EXPECT_EQ(shown, expected);
  test_support::expect_command_keys(activity, "list_wallet_activity");
}

// The limit applies to the events read, before those that are not shown are dropped. Counting
// payments alone would give all 125 of them instead of 100.
TEST_F(MarketCommands, WalletActivityLooksAtThe200NewestEvents) {
  use_wallet();
  // The number i serves as both amount and time. Even ones are payments and odd ones are proofs,
  // which the activity does not show.
  for (int i = 0; i < 250; ++i) {
    event(i % 2 == 0 ? "PaymentReleased" : "ProofAccepted", 20, std::nullopt, kMetamask,
          R"({"amount":")" + std::to_string(i) + R"("})", i);
  }
  const json activity = run("list_wallet_activity");
  // Of the 200 newest (50 to 249), the payments: every other one.
  ASSERT_EQ(activity.size(), 100u);
  // Event 249 is the newest but is a proof, so the list starts at 248. The size check before this
  // stops the test when the list is empty, where front() must not be called.
  EXPECT_EQ(activity.front().at("amount"), "248");
  EXPECT_EQ(activity.back().at("amount"), "50");
}

// ---------------------------------------------------------------------------------- network constants

TEST_F(MarketCommands, NetworkParamsFromTheStoredTiming) {
  struct Case {
    std::uint64_t chain_id;
    bool testnet;
  };
  for (const auto& c : std::vector<Case>{{412346, true}, {421614, true}, {42161, false}, {1, false}}) {
    // The same node is asked again under each chain id, so the testnet flag has to be worked out
    // from the settings at every call and not kept from the first one.
    node->config.chain.chain_id = c.chain_id;
    // The command takes no arguments, and a request that carries some is answered as usual.
    const json params = run("get_network_params", json::array({1, 2}));
    // The chain is out of reach: the market's retrieval timing falls back to 180 s each.
    EXPECT_EQ(params.dump(),
              R"({"market_address":")" + node->config.chain.market.text() +
                  R"(","period_len":100,"retrieval_cooldown":180,"retrieval_deadline":180,"retrieval_refund":"50000",)"
                  R"("testnet":)" +
                  (c.testnet ? "true" : "false") + R"(,"usdg_address":")" + node->config.chain.usdg.text() +
                  R"(","window_len":10})")
        << c.chain_id;
    test_support::expect_command_keys(params, "get_network_params");
  }
}

// The retrieval timing has a fallback of 180 seconds, but the period and window lengths have none:
// with neither the chain nor the stored copy, the command fails with a chain error.
TEST_F(MarketCommands, NetworkParamsWithoutAnyTiming) {
  test_support::execute_sql(node->pool, "DELETE FROM kv WHERE key = 'chain.timing'");
  EXPECT_EQ(failure("get_network_params").kind(), NodeError::Kind::Chain);
}

// ---------------------------------------------------------------------------------- open_url

TEST_F(MarketCommands, OpenUrlOpensOnlySecureLinks) {
  // The scripted browser records the links handed to it, so the test can also see that a refused
  // link did not get that far.
  auto browser = std::make_shared<test_support::ScriptedBrowser>();
  node->browser = browser;
  struct Case {
    std::string url;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"https://vortan.example/docs?a=1", true},
      {"https://", true},
      {"http://vortan.example", false},
      {"HTTPS://vortan.example", false},
      {"Https://vortan.example", false},
      {"https:/", false},
      {"", false},
      {" https://vortan.example", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"-https://vortan.example", false},
  };
  std::vector<std::string> opened;
  for (const auto& c : cases) {
    if (c.opens) {
      // Success is answered with JSON null.
      EXPECT_EQ(run("open_url", json{{"url", c.url}}), nullptr) << c.url;
      opened.push_back(c.url);
    } else {
      const auto error = failure("open_url", json{{"url", c.url}});
      EXPECT_EQ(error.kind(), NodeError::Kind::InvalidInput) << c.url;
      EXPECT_EQ(error.text(), "Only https links can be opened.") << c.url;
    }
  }
  // The same links in the same order: every accepted one was opened once and no refused one was.
  EXPECT_EQ(browser->opened(), opened);
  // The argument is read before anything else.
  EXPECT_EQ(failure("open_url").text(), "Invalid request: invalid type: null, expected struct R.");
  // An empty object gets past the type check that null fails, and is then refused for its missing
  // field.
  EXPECT_EQ(failure("open_url", json::object()).text(), "Invalid request: missing field `url`.");
  EXPECT_EQ(browser->opened(), opened);
}

// A failure to start the browser is passed on with its own text. The I/O error has the kind
// Storage inside the node and reaches the interface under the code INTERNAL.
TEST_F(MarketCommands, OpenUrlReportsABrowserThatCannotStart) {
  auto browser = std::make_shared<test_support::ScriptedBrowser>();
  browser->set_action([](const std::string&) {
    throw NodeError::io(std::make_error_code(std::errc::no_such_file_or_directory),
                        "xdg-open: No such file or directory");
  });
  node->browser = browser;
  const auto error = failure("open_url", json{{"url", "https://vortan.example"}});
  EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
  EXPECT_EQ(error.text(), "xdg-open: No such file or directory");
  EXPECT_EQ(api::error::to_api_error(error).code, "INTERNAL");
}

// ---------------------------------------------------------------------------------- quote_order

TEST_F(MarketCommands, QuoteRefusals) {
  const json manual = {{"mode", "manual"}, {"price", "1000"}};
  // The parameters are JSON values and not numbers, so that a case can pass a negative, fractional
  // or too large one and see how the argument reading words it.
  auto quote = [](json shard_bytes, json k, json duration, json pricing) {
    return json{{"shard_bytes", std::move(shard_bytes)},
                {"k", std::move(k)},
                {"duration", std::move(duration)},
                {"pricing", std::move(pricing)}};
  };
  struct Case {
    json req;
    std::string message;
  };
  // Where two faults meet, the expected message shows which check comes first: the market quote
  // with a duration of 0 is refused for the duration and not for the lack of offers. The k of
  // 4294967296 is 2^32, one more than a u32 holds, and slippage is in hundredths of a percent, so
  // 200 is the 2% that is not on offer.
  const std::vector<Case> cases = {
      {json{{"shard_bytes", 4096}, {"k", 1}, {"duration", 10}}, "Invalid request: missing field `pricing`."},
      {quote(4096, 1, 10, "market"),
       "Invalid request: invalid type: string \"market\", expected internally tagged enum PricingReq."},
      {quote(4096, 1, 10, {{"price", "1"}}), "Invalid request: missing field `mode`."},
      {quote(4096, 1, 10, {{"mode", "limit"}, {"price", "1"}}),
       "Invalid request: unknown variant `limit`, expected `manual` or `market`."},
      {quote(4096, 1, 10, {{"mode", 5}}), "Invalid request: invalid type: integer `5`, expected variant identifier."},
      {quote(4096, 1, 10, {{"mode", "market"}}), "Invalid request: missing field `slippage_bps`."},
      {quote(4096, 1, 10, {{"mode", "manual"}, {"slippage_bps", 100}}), "Invalid request: missing field `price`."},
      {quote(4096, 1, 10, {{"mode", "market"}, {"slippage_bps", "100"}}),
       "Invalid request: invalid type: string \"100\", expected u32."},
      {quote(4096, 4294967296, 10, manual), "Invalid request: invalid value: integer `4294967296`, expected u32."},
      {quote(-1, 1, 10, manual), "Invalid request: invalid value: integer `-1`, expected u64."},
      {quote(4096, 1, 1.5, manual), "Invalid request: invalid type: floating point `1.5`, expected u64."},
      {quote(4096, 1, 10, {{"mode", "market"}, {"slippage_bps", 200}}), "Slippage must be 1%, 3%, 5% or 10%."},
      {quote(4096, 1, 10, {{"mode", "manual"}, {"price", "12a"}}), "Invalid price."},
      {quote(4096, 1, 10, {{"mode", "manual"}, {"price", "-1"}}), "Invalid price."},
      {quote(4096, 1, 10, {{"mode", "manual"}, {"price", kMaxAmount + "0"}}), "Invalid price."},
      {quote(4096, 0, 10, manual), "k and the duration must be greater than 0."},
      {quote(4096, 1, 0, {{"mode", "market"}, {"slippage_bps", 100}}), "k and the duration must be greater than 0."},
      {quote(4096, 1, 10, {{"mode", "market"}, {"slippage_bps", 300}}),
       "There are no fitting offers yet to get a market price."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure("quote_order", c.req).text(), c.message) << c.req.dump();
  // A slippage of 1000 is the allowed 10%, so the request passes the value checks and fails for
  // want of offers. This case checks the code the interface receives, where the loop above checked
  // the texts.
  const auto no_market = failure("quote_order", quote(4096, 1, 10, {{"mode", "market"}, {"slippage_bps", 1000}}));
  EXPECT_EQ(api::error::to_api_error(no_market).code, "NOT_ONBOARDED");
}

}  // namespace
}  // namespace vortan::app::commands::market_commands_test
