// One event pass over a scripted chain: where the window starts and ends, the cursor and its
// corruption, what each event writes before its row, block times asked once per block, logs
// without positions, and a pass that fails half-way and is repeated without duplicates.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <tuple>

#include "base/error.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/chain_sync/service.hpp"
#include "store/db/db.hpp"
#include "store/db/settings.hpp"
#include "support/range_refusals.hpp"
#include "support/scripted_event_source.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::chain_sync {
namespace {

using chain::Bytes;
using test_support::ScriptedEventSource;
namespace logs = test_support::logs;

const Address kOwner = *Address::parse("0x00000000000000000000000000000000000000a1");
const Address kProvider = *Address::parse("0x00000000000000000000000000000000000000b2");
// Passes run at this time while scripted blocks are dated near 1000, so a stored timestamp shows
// whether it came from the block or from the clock.
constexpr std::uint64_t kNow = 1'700'000'000;

// Types only, without spaces or parameter names: an event's first topic is the hash of exactly
// this text, so any difference makes it another event.
const std::string kOrderPlaced = "OrderPlaced(uint64,address,uint256,uint64,uint64,uint64,uint64,uint32,uint32,bytes)";

// Builds the log as the ABI lays it out: order id and owner are indexed and go into topics, the
// other eight parameters into the data.
Log order_placed(std::uint64_t block, std::uint64_t index, std::uint64_t order_id, Bytes manifest = {1, 2, 3}) {
  auto tail = manifest;
  // ABI pads bytes to whole words: 3 bytes give (3 + 31) / 32 * 32 = 32. The length word below
  // still says 3, so the padding is not read as manifest.
  tail.resize((manifest.size() + 31) / 32 * 32);
  // Seven values and the manifest's offset make a head of eight words, so the offset is 8 * 32 =
  // 256, where the length word begins. The values repeat those of contract_order, except its "7",
  // which no log carries.
  const auto data = logs::concat({logs::word(500), logs::word(20), logs::word(2), logs::word(10), logs::word(1280),
                                  logs::word(1), logs::word(3), logs::word(8 * 32), logs::word(manifest.size()), tail});
  return logs::at(block, index, {logs::topic0(kOrderPlaced), logs::u64_topic(order_id), logs::address_topic(kOwner)},
                  data);
}

// Slot number, collateral 40 and first period 9 travel in the data. The last two agree with
// matched_slot, so the history row and the mirrored slot tell the same story.
Log slot_matched(std::uint64_t block, std::uint64_t index, std::uint64_t order_id, std::uint32_t slot) {
  return logs::at(block, index,
                  {logs::topic0("SlotMatched(uint64,uint32,address,uint256,uint64)"), logs::u64_topic(order_id),
                   logs::address_topic(kProvider)},
                  logs::concat({logs::word(slot), logs::word(40), logs::word(9)}));
}

// Carries no data words, so its history row holds an empty JSON object. Without the provider topic
// the row has no provider and there is nobody whose offer could be refreshed.
Log offer_posted(std::uint64_t block, std::uint64_t index, bool with_provider = true) {
  std::vector<logs::Hash> topics{logs::topic0("OfferPosted(address,uint256,uint64,uint64,uint32,bool,string)")};
  if (with_provider) topics.push_back(logs::address_topic(kProvider));
  return logs::at(block, index, topics);
}

// Challenge 4 on the given order. The log names the provider but not the order's owner, which a
// pass has to look up in the mirror.
Log retrieval_opened(std::uint64_t block, std::uint64_t index, std::uint64_t order_id) {
  return logs::at(block, index,
                  {logs::topic0("RetrievalOpened(uint64,uint64,address,uint32,uint64,uint32,uint64,uint256)"),
                   logs::u64_topic(4), logs::u64_topic(order_id), logs::address_topic(kProvider)},
                  logs::concat({logs::word(0), logs::word(0), logs::word(1), logs::word(99), logs::word(50000)}));
}

// What the contract answers for an order. The "7" is absent from the OrderPlaced log, so finding
// it in a mirrored order proves that the terms were read from the contract.
OrderTerms contract_order(std::uint32_t n = 3) {
  return {kOwner.text(), "500", "7", 20, 1280, 2, 10, 1, n};
}

// A slot nobody has taken: no provider, and zeros where matched_slot has its state, collateral and
// first period.
ContractSlot open_slot() { return {"0x" + std::string(64, '1'), 40, std::nullopt, 0, "0", 0, 0, 0}; }
ContractSlot matched_slot() { return {"0x" + std::string(64, '1'), 40, kProvider.text(), 1, "40", 9, 0, 0}; }

// Gives each test its own directory, database, clock and scripted chain. The order of the members
// matters: the pool opens its file inside dir, and the service is built from the pool and the
// clock. Destruction runs backwards, so the directory goes last.
class EventPass : public ::testing::Test {
 protected:
  // Runs one round to its end and returns the number of blocks it covered, 0 when there was
  // nothing new. A round's failure comes out of here as its exception.
  std::uint64_t pass() { return runtime::block_on(apply_round(service, source)); }

  std::optional<std::string> cursor() { return runtime::block_on(db::kv_get(pool, std::string(kCursorKey))); }
  // Stores the text as given, which lets a test plant a cursor that no pass would write.
  void set_cursor(std::string text) { runtime::block_on(db::kv_set(pool, std::string(kCursorKey), std::move(text))); }

  template <class Row>
  std::vector<Row> rows(std::string sql) {
    return runtime::block_on(
        pool.run([](db::Connection& c, const std::string& s) { return c.query_all<Row>(s); }, std::move(sql)));
  }
  std::int64_t count(std::string table) { return rows<std::int64_t>("SELECT COUNT(*) FROM " + table).at(0); }

  // A contract with order 1 (three slots) and block times for blocks 1 to 20.
  void script_order() {
    // Blocks above 20 get no time here. A test that puts a log there must script the time itself,
    // or the pass fails with "Block not found".
    source.orders[1] = contract_order();
    for (std::uint32_t s = 0; s < 3; ++s) source.slots[{1, s}] = open_slot();
    for (std::uint64_t b = 1; b <= 20; ++b) source.block_times[b] = 1000 + b;
  }

  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(kNow);
  ChainSyncService service{pool, clock, 0};
  ScriptedEventSource source;
};

TEST_F(EventPass, TheFirstWindowStartsAtTheFirstBlock) {
  source.head = 10;
  EXPECT_EQ(pass(), 10u);
  // The service was built with first block 0, yet the logs are asked for from block 1.
  EXPECT_EQ(source.calls, (std::vector<std::string>{"block_number", "market_logs 1 10"}));
  EXPECT_EQ(cursor(), "10");

  ChainSyncService from_100(pool, clock, 100);
  // A leading plus is accepted and read as 42, and the window starts one past it because block 42
  // counts as done.
  set_cursor("+42");
  source.head = 100;
  source.calls.clear();
  runtime::block_on(apply_round(from_100, source));
  EXPECT_EQ(source.calls.at(1), "market_logs 43 100") << "a stored cursor wins over the first block";

  // Removes the cursor, so the configured first block applies again. It is itself part of the
  // window: 100, not 101.
  runtime::block_on(pool.run([](db::Connection& c) { c.execute("DELETE FROM kv"); }));
  source.head = 200;
  source.calls.clear();
  runtime::block_on(apply_round(from_100, source));
  EXPECT_EQ(source.calls.at(1), "market_logs 100 200");
}

TEST_F(EventPass, ACorruptCursorFailsThePass) {
  source.head = 10;
  // A trailing space, a minus sign and a hex prefix are refused instead of being read up to the
  // first odd character. The last text is 2^64, one more than 64 bits hold.
  for (const std::string text : {"42 ", "-1", "0x2a", "", "18446744073709551616"}) {
    set_cursor(text);
    try {
      pass();
      ADD_FAILURE() << "cursor '" << text << "' was read";
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Storage) << text;
      EXPECT_EQ(error.text(), "The chain sync cursor is corrupted.") << text;
    }
    // The bad text stays in place: the pass neither repairs it nor starts over from the first
    // block.
    EXPECT_EQ(cursor(), text);
  }
}

TEST_F(EventPass, NothingNewReadsNothingAndWritesNothing) {
  set_cursor("10");
  source.head = 10;
  // Set by hand to show that a pass with nothing to read still clears it.
  service.behind = true;
  EXPECT_EQ(pass(), 0u);
  EXPECT_FALSE(service.behind);
  EXPECT_EQ(source.calls, (std::vector<std::string>{"block_number"}));
  EXPECT_EQ(service.changes, 0u);
  source.head = 3;  // a chain behind the cursor does not move it back
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(cursor(), "10");
}

TEST_F(EventPass, AWindowIsCutAtFiveThousandBlocksAndMarksTheMirrorBehind) {
  set_cursor("7");
  // One block more than a full window after cursor 7. The first pass takes 8 to 5007, which is
  // 5000 blocks, and leaves block 5008 to the second.
  source.head = 7 + 5001;
  EXPECT_EQ(pass(), 5000u);
  EXPECT_TRUE(service.behind);
  EXPECT_EQ(source.calls.at(1), "market_logs 8 5007");
  EXPECT_EQ(cursor(), "5007");
  EXPECT_EQ(pass(), 1u);
  EXPECT_FALSE(service.behind);
  EXPECT_EQ(cursor(), "5008");
  EXPECT_EQ(service.changes, 0u) << "windows without logs change nothing";
}

// What an endpoint that limits eth_getLogs answers for a range above its limit.
NodeError range_refused() {
  return NodeError::chain("eth_getLogs is limited to a 100 block range",
                          ChainFailure{.reason = ChainFailure::Reason::RpcError, .rpc_code = -32600});
}

// The "from to" of a log query, none for another call.
std::optional<std::string> log_range(const std::string& call) {
  if (!call.starts_with("market_logs ")) return std::nullopt;
  // 12 is the length of "market_logs ", the prefix just checked.
  return call.substr(12);
}

TEST_F(EventPass, ARefusedRangeIsAskedAgainAtHalfItsSizeAndTheWindowGrowsBackAfterwards) {
  source.logs = {order_placed(250, 0, 1)};
  script_order();
  // script_order dates only blocks 1 to 20, and this order's log sits far beyond them.
  source.block_times[250] = 1250;
  source.head = 3000;
  bool limited = true;
  std::vector<std::string> asked;  // the ranges of the log queries, refused ones included
  source.before = [&](const std::string& call) {
    const auto range = log_range(call);
    if (!range) return;
    asked.push_back(*range);
    // stoull stops at the space, so this reads the first number of "from to".
    const auto from = std::stoull(*range);
    const auto to = std::stoull(range->substr(range->find(' ') + 1));
    // Both ends belong to the range, hence the + 1: "1 100" is 100 blocks and passes, "1 101" is
    // refused.
    if (limited && to - from + 1 > 100) throw range_refused();
  };
  EXPECT_EQ(pass(), 93u);
  // Each refusal halves the size with integer division and keeps the start: 375 gives 187, then
  // 93, the first size within the limit of 100.
  EXPECT_EQ(asked, (std::vector<std::string>{"1 3000", "1 1500", "1 750", "1 375", "1 187", "1 93"}));
  EXPECT_EQ(cursor(), "93");
  EXPECT_EQ(service.log_window, 186u) << "doubled after the pass";

  asked.clear();
  EXPECT_EQ(pass(), 93u);
  // The doubled window of 186 blocks is refused once and halved to 93. The endpoint's limit is
  // thus probed again in each pass, at the price of one refused query.
  EXPECT_EQ(asked, (std::vector<std::string>{"94 279", "94 186"}));
  EXPECT_EQ(count("chain_events"), 0);
  // Covers 187 to 279 after one more refusal, and so reaches block 250.
  EXPECT_EQ(pass(), 93u);
  EXPECT_EQ(count("chain_events"), 1) << "the window that holds the order's block";

  // Once the endpoint takes wide ranges again the window doubles after each pass, up to 5000.
  limited = false;
  source.head = 100'000;
  std::vector<std::uint64_t> covered;
  for (int i = 0; i < 7; ++i) covered.push_back(pass());
  // Starts from the 186 left by the last limited pass and doubles: 2976 would become 5952 and is
  // held at 5000.
  EXPECT_EQ(covered, (std::vector<std::uint64_t>{186, 372, 744, 1488, 2976, 5000, 5000}));
  EXPECT_EQ(count("chain_events"), 1);
}

TEST_F(EventPass, EveryShapeOfARefusedRangeHalvesTheWindow) {
  for (const auto& [name, refusal] : test_support::range_refusals()) {
    // The window size lives in the service and the cursor in the database, so a new service and an
    // emptied kv table are both needed for each refusal to start from the same state.
    ChainSyncService fresh(pool, clock, 0);
    runtime::block_on(pool.run([](db::Connection& c) { c.execute("DELETE FROM kv"); }));
    source.head = 10;
    std::vector<std::string> asked;
    source.before = [&, refusal = refusal](const std::string& call) {
      const auto range = log_range(call);
      if (!range) return;
      asked.push_back(*range);
      const auto from = std::stoull(*range);
      const auto to = std::stoull(range->substr(range->find(' ') + 1));
      if (to - from + 1 > 2) throw refusal;
    };
    EXPECT_EQ(runtime::block_on(apply_round(fresh, source)), 2u) << name;
    // The range actually asked is halved, not the window: 10 blocks become 5 at once, without
    // stepping down from 5000.
    EXPECT_EQ(asked, (std::vector<std::string>{"1 10", "1 5", "1 2"})) << name;
    EXPECT_EQ(cursor(), "2") << name;
    EXPECT_EQ(fresh.log_window, 4u) << name << ": doubled after the pass";
  }
}

TEST_F(EventPass, BehindFollowsTheDistanceToTheHeadNotTheWindowTheEndpointAllows) {
  // Refuses every log query but the one for block 1 alone, so each pass below ends up covering a
  // single block whatever the head.
  source.before = [&](const std::string& call) {
    if (call.starts_with("market_logs ") && call != "market_logs 1 1") throw range_refused();
  };
  struct Case {
    std::uint64_t head;
    bool behind;
  };
  // The distance counts from where the pass starts: 5000 blocks are one full window and not
  // behind, 5001 are one too many. Had the single covered block decided it, 5000 and 40 would be
  // behind as well. The last case also shows the flag being cleared.
  for (const auto& [head, behind] : {Case{5000, false}, Case{5001, true}, Case{40, false}}) {
    runtime::block_on(pool.run([](db::Connection& c) { c.execute("DELETE FROM kv"); }));
    // The case before shrank the window, and the service is shared by all three.
    service.log_window = kWindowBlocks;
    source.head = head;
    EXPECT_EQ(pass(), 1u) << head;
    EXPECT_EQ(service.behind, behind) << head;
  }
}

TEST_F(EventPass, ARefusedSingleBlockAndOtherFailuresEndThePass) {
  struct Case {
    std::string name;
    NodeError error;
    std::vector<std::string> queries;
    // The window the service keeps after the failure. Refusals leave it at the size they reached,
    // so the next pass begins there; a failure that says nothing about the range leaves it whole.
    std::uint64_t window_after;
  };
  const Case cases[] = {
      {"refused down to one block", range_refused(), {"1 10", "1 5", "1 2", "1 1"}, 1},
      {"unreachable", NodeError::chain("Cannot reach the chain endpoint.", ChainFailure{.reason = ChainFailure::Reason::Unreachable}),
       {"1 10"}, kWindowBlocks},
      {"HTTP 429", NodeError::chain("HTTP 429", ChainFailure{.reason = ChainFailure::Reason::HttpStatus, .http_status = 429}),
       {"1 10"}, kWindowBlocks},
  };
  for (const auto& c : cases) {
    ChainSyncService fresh(pool, clock, 0);
    source.head = 10;
    std::vector<std::string> asked;
    source.before = [&](const std::string& call) {
      const auto range = log_range(call);
      if (!range) return;
      asked.push_back(*range);
      // Fails every log query. Only a refused range is worth asking again in a smaller size, and
      // one block cannot be halved, so there the endpoint's own error ends the pass.
      throw c.error;
    };
    try {
      runtime::block_on(apply_round(fresh, source));
      ADD_FAILURE() << c.name << ": the pass succeeded";
    } catch (const NodeError& error) {
      EXPECT_EQ(error.text(), c.error.text()) << c.name;
    }
    EXPECT_EQ(asked, c.queries) << c.name;
    EXPECT_EQ(fresh.log_window, c.window_after) << c.name;
    // A failed pass stores no cursor, so its blocks are asked for again.
    EXPECT_EQ(cursor(), std::nullopt) << c.name;
  }
}

TEST_F(EventPass, AnOrderIsMirroredFromTheContractWithItsManifestAndSlots) {
  script_order();
  source.head = 20;
  source.logs = {order_placed(5, 0, 1, {0xc0, 0xff, 0xee}), slot_matched(5, 1, 1, 0)};
  // The contract already shows slot 0 as taken. The mirrored slot is compared with this answer,
  // while the SlotMatched log supplies the history row.
  source.slots[{1, 0}] = matched_slot();
  EXPECT_EQ(pass(), 20u);

  EXPECT_EQ(source.count("block_time"), 1u) << "two logs of one block cost one block time";
  EXPECT_EQ(source.count("get_order"), 1u) << "the order placed in this window is mirrored already";
  EXPECT_EQ(source.count("get_slot"), 3u);
  const auto order = runtime::block_on(service.get_order(1));
  ASSERT_TRUE(order);
  // The terms come from the contract, the manifest from the log, and 1005 is the time of block 5.
  EXPECT_EQ(*order, (ChainOrder{1, kOwner.text(), "500", 20, 2, 10, "7", 1280, 1, 3, db::Bytes{0xc0, 0xff, 0xee},
                                std::nullopt, 1005}));
  const auto slots = runtime::block_on(service.list_slots(1));
  ASSERT_EQ(slots.size(), 3u);
  // The matched time is the clock's time during the pass, not the block's 1005.
  EXPECT_EQ(slots[0], (ChainSlot{1, 0, "0x" + std::string(64, '1'), 40, kProvider.text(), 1, "40", 9, 0, 0,
                                 static_cast<std::int64_t>(kNow)}));
  EXPECT_EQ(slots[1].matched_at, std::nullopt);

  const auto events = runtime::block_on(service.list_events(std::nullopt, std::nullopt, 0, 10));
  ASSERT_EQ(events.size(), 2u);
  // Events are listed newest first; within block 5 the higher log index leads.
  EXPECT_EQ(events[0].name, "SlotMatched");
  // Keys are in alphabetical order. The collateral, a uint256, is written as decimal text because
  // JSON numbers cannot be relied on for that width.
  EXPECT_EQ(events[0].data, R"({"collateral":"40","first_period":9,"slot":0})");
  EXPECT_EQ(events[0].provider, kProvider.text());
  EXPECT_EQ(events[1].name, "OrderPlaced");
  EXPECT_EQ(events[1].owner, kOwner.text());
  EXPECT_EQ(events[1].ts, 1005);
  // Two logs in one window count as one change: the counter goes up by pass, not by event.
  EXPECT_EQ(service.changes, 1u);

  // Later passes keep re-reading the open order's slots; the first matched time stays.
  clock->advance(std::chrono::seconds(100));
  // Block 21 holds no logs, so the three slot reads below are due to the order having open slots,
  // and they leave the change counter alone.
  source.head = 21;
  source.calls.clear();
  pass();
  EXPECT_EQ(source.count("get_slot"), 3u);
  EXPECT_EQ(source.count("market_logs"), 1u);
  EXPECT_EQ(runtime::block_on(service.list_slots(1))[0].matched_at, static_cast<std::int64_t>(kNow));
  EXPECT_EQ(service.changes, 1u);
}

// However many orders have a slot open or running, a pass with nothing new in its window reads
// the same few of them again, the next ones in turn, so that every one is read within a few
// passes and a pass costs the endpoint the same whatever their number.
TEST_F(EventPass, OrdersWithOpenSlotsAreReadAgainAFewAPassEachInTurn) {
  // The 40 orders are placed in blocks 2 to 41, more than script_order dates.
  for (std::uint64_t b = 1; b <= 100; ++b) source.block_times[b] = 1000 + b;
  constexpr std::uint64_t kOrders = 40;
  for (std::uint64_t id = 1; id <= kOrders; ++id) {
    source.orders[id] = contract_order(1);
    source.slots[{id, 0}] = open_slot();
    source.logs.push_back(order_placed(1 + id, 0, id, {0x01}));
  }
  // This pass mirrors all 40 orders; the reads counted below belong to the passes after it.
  source.head = 50;
  pass();

  std::map<std::uint64_t, int> reads;
  for (std::uint64_t head = 51; head <= 53; ++head) {
    source.logs.clear();
    source.calls.clear();
    // The head must move by a block each time: with no new block a pass returns after block_number
    // and reads no slots.
    source.head = head;
    pass();
    EXPECT_EQ(source.count("get_slot"), kOrdersRereadPerPass) << "the same few each pass (one slot each)";
    for (const auto& call : source.calls) {
      // 9 is the length of "get_slot "; stoull then takes the order id and stops before the slot
      // number.
      if (call.starts_with("get_slot ")) ++reads[std::stoull(call.substr(9))];
    }
  }
  // Three passes reach 40 orders only if kOrdersRereadPerPass is at least 14, since 3 * 13 = 39.
  // Lowering the constant further needs more passes here.
  EXPECT_EQ(reads.size(), kOrders) << "every order read again within three passes";
}

TEST(OrdersInTurn, TakesTheNextOnesAfterTheLastReadRoundToTheStart) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> open;
    // The id the last turn ended with. It need not be in the list any more: after 25 the turn goes
    // on with 30.
    std::int64_t after;
    std::size_t most;
    std::vector<std::int64_t> taken;
    // The position for the next turn. It is the last id taken: from 4 with at most three, the turn
    // takes 5, 1 and 2 and ends at 2. When all ids fit, it stays as it was.
    std::int64_t after_then;
  };
  const std::vector<Case> cases = {
      {"no more than the most: all, in order", {3, 1, 2}, 2, 3, {1, 2, 3}, 2},
      {"the next after the last", {1, 2, 3, 4, 5}, 2, 2, {3, 4}, 4},
      {"round to the start", {1, 2, 3, 4, 5}, 4, 3, {5, 1, 2}, 2},
      {"a last one gone since", {10, 20, 30, 40}, 25, 2, {30, 40}, 40},
      {"duplicates and negatives dropped", {5, 5, -1, 7, 9, 9}, -1, 2, {5, 7}, 7},
  };
  for (const auto& c : cases) {
    // A copy, because orders_in_turn moves the position it is given and the cases are const.
    std::int64_t after = c.after;
    EXPECT_EQ(orders_in_turn(c.open, after, c.most), c.taken) << c.name;
    EXPECT_EQ(after, c.after_then) << c.name;
  }
}

TEST_F(EventPass, AnOrderAlreadyRecordedKeepsItsPlacedTimeAndFileKey) {
  script_order();
  runtime::block_on(pool.run([](db::Connection& c) {
    // Terms unlike the contract's and a placed time of 77, which no scripted block has, so each
    // field checked below shows where it came from.
    upsert_order(c, 1, OrderTerms{kOwner.text(), "1", "1", 1, 1, 1, 1, 1, 3}, 77);
    set_order_file_key(c, "0xkey", 1);
  }));
  source.head = 20;
  source.logs = {order_placed(6, 0, 1, {9, 9})};
  pass();
  const auto order = *runtime::block_on(service.get_order(1));
  // Kept from the first record, not replaced by block 6's time of 1006. Price and manifest, in
  // contrast, take the new values.
  EXPECT_EQ(order.placed_at, 77);
  EXPECT_EQ(order.file_key, "0xkey");
  EXPECT_EQ(order.price, "500");
  EXPECT_EQ(order.manifest, (db::Bytes{9, 9}));
}

TEST_F(EventPass, TheRefreshedOffersOrdersAndSlotsAreWrittenTogetherOrNotAtAll) {
  script_order();
  source.head = 20;
  source.offers[kProvider.text()] = {"100", "quic://p", 1 << 20, 30, 500, true, true};
  source.logs = {offer_posted(3, 0), order_placed(5, 0, 1)};
  source.block_times[3] = 3;
  // Fails at the last of the three slots, when the offer event is already recorded and the order
  // and two slots have been read: the point where a partial write would show.
  source.before = [](const std::string& call) {
    if (call == "get_slot 1 2") throw NodeError::chain("execution reverted: SlotNotFound()");
  };
  EXPECT_THROW(pass(), NodeError);
  // The one row is OfferPosted. An event's row follows its effects, so OrderPlaced has none while
  // its order could not be written.
  EXPECT_EQ(count("chain_events"), 1) << "the history rows are stored one by one";
  EXPECT_EQ(count("chain_orders"), 0) << "an order is written with its slots or not at all";
  EXPECT_EQ(count("chain_offers"), 0) << "the offer waits for the slots of the same pass";
  EXPECT_EQ(count("chain_slots"), 0);
  EXPECT_EQ(cursor(), std::nullopt);

  // No cursor was stored, so the second pass covers blocks 1 to 20 again, this time with every
  // slot answering.
  source.before = nullptr;
  pass();
  EXPECT_EQ(count("chain_offers"), 1);
  EXPECT_EQ(count("chain_slots"), 3);
  EXPECT_EQ(cursor(), "20");
}

// The files view and a cancellation read the mirror while a pass runs: an order they find has all
// of its slots, or a cancellation would count none open and tell a refund of nothing.
TEST_F(EventPass, AnOrderPlacedInTheWindowIsNeverSeenWithoutItsSlots) {
  script_order();
  source.head = 20;
  // The second log keeps the pass working after the order is written, which gives the hook below
  // more calls at which to look.
  source.logs = {order_placed(5, 0, 1), retrieval_opened(6, 0, 1)};
  // A pool of its own on the same file, so it sees what another reader of the database would see
  // in the middle of a pass.
  const db::Pool reader = runtime::block_on(db::open(dir / "node.db"));
  std::vector<std::string> torn;
  source.before = [&](const std::string& call) {
    // Runs to its end before the scripted call is answered. It counts orders with fewer slot rows
    // than their n; an order with n = 3 and two rows would be one.
    const auto seen = runtime::block_on(reader.run([](db::Connection& c) {
      return c.query_one<std::int64_t>(
          "SELECT count(*) FROM chain_orders o WHERE (SELECT count(*) FROM chain_slots s WHERE s.order_id = "
          "o.order_id) < o.n");
    }));
    if (seen > 0) torn.push_back(call);
  };
  pass();
  source.before = nullptr;
  runtime::block_on(reader.close());
  // The message, and with it torn.front(), is evaluated only when the check fails, so an empty
  // list is never asked for its first element.
  EXPECT_TRUE(torn.empty()) << "found the order without all its slots before " << torn.front();
  EXPECT_EQ(count("chain_slots"), 3);
  EXPECT_EQ(source.count("get_slot"), 3u) << "the slots read with the order are not read again in the pass";
}

// What a pass holds does not follow the slot count the contract answers: past one write's worth
// the order is written first and its slots follow a write at a time.
TEST_F(EventPass, AnOrderOfMoreSlotsThanOneWriteHoldsIsMirroredWhole) {
  // The smallest count that does not fit into one write, so the last slot needs a second one.
  const auto n = static_cast<std::uint32_t>(kSlotsPerWrite + 1);
  source.orders[1] = contract_order(n);
  for (std::uint32_t s = 0; s < n; ++s) source.slots[{1, s}] = open_slot();
  source.block_times[5] = 1005;
  source.head = 20;
  source.logs = {order_placed(5, 0, 1)};
  pass();
  EXPECT_EQ(count("chain_orders"), 1);
  EXPECT_EQ(count("chain_slots"), static_cast<std::int64_t>(n));
  // Splitting the writes must not repeat reads: each slot is asked for once.
  EXPECT_EQ(source.count("get_slot"), n);
}

TEST_F(EventPass, OfferEventsRefreshEachProviderOnce) {
  source.head = 20;
  source.block_times[3] = 3;
  source.block_times[4] = 4;
  source.offers[kProvider.text()] = {"100", "quic://p", 1 << 20, 30, 500, true, true};
  // Two events name the provider and one names nobody: three history rows, but a single get_offer.
  source.logs = {offer_posted(3, 0), offer_posted(4, 0), offer_posted(4, 1, false)};
  pass();
  EXPECT_EQ(source.count("get_offer"), 1u);
  auto offer = runtime::block_on(service.get_offer(kProvider.text()));
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, (ChainOffer{kProvider.text(), "100", 1 << 20, 30, 500, true, true, "quic://p",
                                static_cast<std::int64_t>(kNow)}));
  using Row = std::tuple<std::optional<std::string>, std::string>;
  // Rows are kept even for an offer event that carries no provider.
  EXPECT_EQ(rows<Row>("SELECT provider, data FROM chain_events ORDER BY block, log_index"),
            (std::vector<Row>{{kProvider.text(), "{}"}, {kProvider.text(), "{}"}, {std::nullopt, "{}"}}));

  // The same price keeps posted_at; a new one takes this pass's time.
  clock->advance(std::chrono::seconds(50));
  source.head = 30;
  source.logs = {offer_posted(25, 0)};
  source.block_times[25] = 25;
  pass();
  // The clock is 50 seconds further on, and the offer was read again, but its price is still
  // "100".
  EXPECT_EQ(runtime::block_on(service.get_offer(kProvider.text()))->posted_at, static_cast<std::int64_t>(kNow));
  source.offers[kProvider.text()].price = "120";
  source.head = 40;
  source.logs = {offer_posted(35, 0)};
  source.block_times[35] = 35;
  pass();
  EXPECT_EQ(runtime::block_on(service.get_offer(kProvider.text()))->posted_at, static_cast<std::int64_t>(kNow + 50));
}

TEST_F(EventPass, RowsOfOddLogs) {
  script_order();
  source.head = 20;
  auto no_hash = slot_matched(7, 2, 1, 0);
  // A log without a transaction hash is still recorded, with an empty text in tx_hash.
  no_hash.transaction_hash.reset();
  auto truncated = order_placed(8, 0, 1);
  // The full data is ten words, 320 bytes; 280 are left, too few for the decoder. Its row then
  // holds no order id or owner, though both are in the topics.
  truncated.data.resize(truncated.data.size() - 40);  // stops inside the manifest
  source.logs = {
      logs::at(7, 0, {}),                               // no topics: skipped
      logs::at(7, 1, {logs::topic0("Unknown(uint64)")}),  // not a market event: skipped
      no_hash,
      truncated,
      retrieval_opened(9, 0, 2),  // order 2 is not mirrored
      logs::at(std::nullopt, std::nullopt, {logs::topic0("PeriodOpened(uint64,bytes32)"), logs::u64_topic(3)},
               logs::word(5)),
      logs::at(std::nullopt, std::nullopt, {logs::topic0("PeriodOpened(uint64,bytes32)"), logs::u64_topic(4)},
               logs::word(6)),
  };
  pass();
  using Row = std::tuple<std::int64_t, std::string, std::string, std::optional<std::int64_t>,
                         std::optional<std::string>, std::string, std::int64_t>;
  const auto stored = rows<Row>(
      "SELECT block, tx_hash, name, order_id, owner, data, ts FROM chain_events ORDER BY block, log_index");
  // Of the seven logs two are skipped and the last is dropped as a duplicate, which leaves four
  // rows.
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0], Row(7, "", "SlotMatched", 1, std::nullopt, R"({"collateral":"40","first_period":9,"slot":0})",
                           1007));
  // The scripted hash of a log is its block and index as a number.
  EXPECT_EQ(stored[1], Row(8, "0x" + std::string(60, '0') + "1f40", "OrderPlaced", std::nullopt, std::nullopt, "{}",
                           1008));
  // Block 9, index 0 gives the number 9000 = 0x2328. The order id is stored although order 2 is
  // not mirrored; only the owner stays empty.
  EXPECT_EQ(stored[2], Row(9, "0x" + std::string(60, '0') + "2328", "RetrievalOpened", 2, std::nullopt,
                           R"({"challenge_id":4,"deadline":99,"leaf_count":1,"leaf_start":0,"refund":"50000","slot":0})",
                           1009));
  // Without a block the log sits at the window's end; without an index the second is a duplicate.
  EXPECT_EQ(std::get<0>(stored[3]), 20);
  EXPECT_EQ(std::get<2>(stored[3]), "PeriodOpened");
  // The log counts as one of block 20, so it also takes that block's time.
  EXPECT_EQ(std::get<6>(stored[3]), 1020);
  // The OrderPlaced that does not decode has no effect: the order comes from the refresh that
  // SlotMatched asked for, dated by the pass and without a manifest.
  EXPECT_EQ(source.count("get_order"), 1u);
  const auto order = runtime::block_on(service.get_order(1));
  ASSERT_TRUE(order);
  EXPECT_EQ(order->placed_at, static_cast<std::int64_t>(kNow));
  EXPECT_EQ(order->manifest, std::nullopt);
}

TEST_F(EventPass, ARetrievalChallengeTakesItsOwnerFromTheMirroredOrder) {
  script_order();
  source.head = 20;
  // The order is placed one block before the challenge in the same window, so events must be
  // applied in chain order, each with its effects, for the owner to be found.
  source.logs = {order_placed(2, 0, 1), retrieval_opened(3, 0, 1)};
  pass();
  const auto events = runtime::block_on(service.list_events(std::string("RetrievalOpened"), std::nullopt, 0, 1));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].owner, kOwner.text());
  EXPECT_EQ(events[0].provider, kProvider.text());
}

TEST_F(EventPass, AnUnknownEventStillAdvancesTheCursorAndCountsAsAChange) {
  source.head = 20;
  // Block 3 has no scripted time, so the pass would fail if it asked for the time of a log it does
  // not know.
  source.logs = {logs::at(3, 0, {logs::topic0("Unknown(uint64)")})};
  pass();
  EXPECT_EQ(count("chain_events"), 0);
  EXPECT_EQ(cursor(), "20");
  // The counter follows the logs the window returned, not the rows stored: this one returned a log
  // and stored none.
  EXPECT_EQ(service.changes, 1u);
}

TEST_F(EventPass, AnOrderWithAnImpossibleSlotCountReadsNoSlots) {
  runtime::block_on(pool.run([](db::Connection& c) {
    upsert_order(c, 1, contract_order(), 0);
    // Each order gets an open slot, which would normally make it one of those read again.
    insert_slot(c, 1, 0, "0xr", 1);
    insert_slot(c, 2, 0, "0xr", 1);
    upsert_order(c, 2, contract_order(), 0);
    // Written with SQL because an order's slot count is a 32-bit unsigned number in code: -1 lies
    // below its range and 4294967296 = 2^32 is one above it. A plain narrowing cast would turn
    // them into about four billion slots and none.
    c.execute("UPDATE chain_orders SET n = -1 WHERE order_id = 1");
    c.execute("UPDATE chain_orders SET n = 4294967296 WHERE order_id = 2");
  }));
  source.head = 5;
  pass();
  EXPECT_EQ(source.count("get_slot"), 0u);
  EXPECT_EQ(source.count("get_order"), 0u);
}

TEST_F(EventPass, APassThatFailsKeepsItsCursorAndIsRepeatedWithoutDuplicates) {
  script_order();
  // The second log falls into a block the chain does not give, so the pass stops after the first
  // event is stored.
  source.block_times.erase(9);
  source.head = 20;
  source.logs = {order_placed(5, 0, 1), slot_matched(9, 0, 1, 0)};
  try {
    pass();
    ADD_FAILURE() << "the pass went on without block 9";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Chain);
    EXPECT_EQ(error.text(), "Block 9 not found.");
  }
  EXPECT_EQ(cursor(), std::nullopt);
  // The row of block 5 stays although the pass failed. The repeat meets that log again, and the
  // count of 2 below shows it is not stored twice.
  EXPECT_EQ(count("chain_events"), 1);
  // A failed pass announces no change, even with a row already written.
  EXPECT_EQ(service.changes, 0u);

  source.block_times[9] = 1009;
  pass();
  EXPECT_EQ(count("chain_events"), 2);
  EXPECT_EQ(cursor(), "20");
}

TEST_F(EventPass, AMarkedPublicOrderGetsItsFileKey) {
  script_order();
  source.head = 20;
  logs::Hash key{};
  key.fill(0xab);
  // The order comes first, because the key is set on a mirrored order. The key itself is the log's
  // data, a single 32-byte word.
  source.logs = {order_placed(2, 0, 1),
                 logs::at(3, 0, {logs::topic0("MarkedPublic(uint64,bytes32)"), logs::u64_topic(1)},
                          Bytes(key.begin(), key.end()))};
  pass();
  std::string expected = "0x";
  // One "ab" per byte: the key is stored as 0x and 64 hex digits.
  for (int i = 0; i < 32; ++i) expected += "ab";
  EXPECT_EQ(runtime::block_on(service.get_order(1))->file_key, expected);
}

// A wait for the next pass is not answered by a pass that ended before it began, but by the end
// of the next one, even one that fails; with no pass it gives up at its time.
TEST_F(EventPass, AWaitForTheNextPassEndsWithItFailedOrNotOrGivesUpAtItsTime) {
  // Time moves only when the test advances it, so a wait cannot run out by itself and a true
  // answer has to come from a pass.
  const auto manual = std::make_shared<runtime::VirtualClock>(kNow, runtime::VirtualClock::Mode::Manual);
  ChainSyncService mirror(pool, manual, 0);
  source.head = 10;
  auto run = [&]() -> runtime::Task<std::vector<bool>> {
    const auto executor = co_await boost::asio::this_coro::executor;
    // Yields to the executor until that many coroutines sleep on the clock. Without it a spawned
    // wait might not have begun when the test goes on.
    const auto parked = [&](std::size_t sleepers) -> runtime::Task<void> {
      while (manual->sleepers() < sleepers) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    };
    // This pass ends before the wait begins and must not answer it, which the first false in the
    // result records.
    co_await apply_round(mirror, source);
    auto waiting = runtime::spawn_job(executor, mirror.next_pass(std::chrono::seconds(10)));
    co_await parked(1);
    std::vector<bool> seen{waiting.is_finished()};
    // Fails the pass at its very first call, before a window is even chosen.
    source.before = [](const std::string& call) {
      if (call == "block_number") throw NodeError::chain("The endpoint is down.");
    };
    std::optional<NodeError> failed;
    try {
      co_await apply_round(mirror, source);
    } catch (const NodeError& error) {
      failed = error;
    }
    seen.push_back(failed.has_value());
    // True although the pass failed: a waiter learns that a pass has ended, not that it succeeded.
    seen.push_back(co_await waiting.join());
    auto idle = runtime::spawn_job(executor, mirror.next_pass(std::chrono::seconds(10)));
    // The wait has to be asleep before the clock moves. If it began after the advance, its 10
    // seconds would count from the later time and the join would not return.
    co_await parked(1);
    manual->advance(std::chrono::seconds(10));
    seen.push_back(co_await idle.join());
    co_return seen;
  };
  EXPECT_EQ(runtime::block_on(run()), (std::vector<bool>{false, true, true, false}));
}

}  // namespace
}  // namespace vortan::features::chain_sync
