// The mirror's writes on a real database file with every migration applied: what an upsert keeps
// of an existing row, duplicate events, clamping of numbers above 2^63 - 1, and the open orders.
#include "features/chain_sync/repo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/db/db.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::chain_sync {
namespace {

// 2^63 - 1, the largest value a signed 64-bit integer holds. The tests expect larger unsigned ids
// and numbers to come back as exactly this value.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// GoogleTest builds a fresh fixture for each test, so a test starts on its own directory and an
// empty mirror and may reuse order ids and addresses freely.
class MirrorRepo : public ::testing::Test {
 protected:
  // Runs `work(connection)` on the pool and returns its result.
  template <class F>
  auto on_db(F work) {
    // Blocks until the work has run, so a lambda passed in may hold references to the test's
    // locals.
    return runtime::block_on(pool.run(std::move(work)));
  }

  // Declared before the pool because members are built in this order and destroyed in reverse: the
  // path must exist when the database opens, and the pool goes before the directory does.
  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
};

// Orders made here differ only in price, so a test can tell from the stored price which write a
// row came from. The owner is in lower case; the owner lookup further down asks for it in upper
// case.
OrderTerms terms(std::string price) {
  return {"0xabc0000000000000000000000000000000000001", std::move(price), "5", 20, 1280, 2, 10, 1, 3};
}

TEST_F(MirrorRepo, AnOrderUpsertKeepsPlacedAtManifestAndFileKey) {
  using Row = std::tuple<std::string, std::int64_t, std::optional<db::Bytes>, std::optional<std::string>>;
  // The two upserts stand on either side of the manifest and file key writes. An upsert that
  // replaced the whole row would lose both values, since the order terms carry neither of them.
  const auto row = on_db([](db::Connection& c) {
    upsert_order(c, 7, terms("100"), 1000);
    set_order_manifest(c, db::Bytes{1, 2, 3}, 7);
    set_order_file_key(c, "0xfeed", 7);
    // Only the price and the time differ from the first upsert: the price must become 250, while
    // the placement time must stay 1000 and not turn into 2000.
    upsert_order(c, 7, terms("250"), 2000);
    // Neither touches anything when the order is not mirrored.
    set_order_manifest(c, db::Bytes{9}, 8);
    set_order_file_key(c, "0x00", 8);
    return c.query_one<Row>("SELECT price, placed_at, manifest, file_key FROM chain_orders WHERE order_id = 7");
  });
  EXPECT_EQ(row, Row("250", 1000, db::Bytes({1, 2, 3}), std::string("0xfeed")));
  // One row proves two things: the second upsert of order 7 added none, and the two writes for
  // order 8 did not create that order.
  EXPECT_EQ(on_db([](db::Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM chain_orders"); }), 1);
}

TEST_F(MirrorRepo, AnOfferKeepsItsPostedTimeUntilItsPriceChanges) {
  // The one offer row is overwritten by each upsert, so the state after the second write has to be
  // read before the third one is made.
  const auto times = on_db([](db::Connection& c) {
    OfferTerms offer{"100", "https://p.example", 1 << 20, 30, 500, true, true};
    upsert_offer(c, "0xp", offer, 10);
    // A new endpoint at an unchanged price: the endpoint is stored, but the posted time stays 10
    // although this write carries 20.
    offer.endpoint = "https://q.example";
    upsert_offer(c, "0xp", offer, 20);
    const auto same_price = c.query_one<std::tuple<std::int64_t, std::string>>(
        "SELECT posted_at, endpoint FROM chain_offers WHERE provider = '0xp'");
    // The price going from 100 to 120 is what moves the posted time to 30. The active flag changes
    // in the same write, which shows that it is stored too.
    offer.price = "120";
    offer.active = false;
    upsert_offer(c, "0xp", offer, 30);
    const auto new_price = c.query_one<std::tuple<std::int64_t, bool>>(
        "SELECT posted_at, active FROM chain_offers WHERE provider = '0xp'");
    return std::tuple(same_price, new_price);
  });
  EXPECT_EQ(std::get<0>(times), std::tuple(std::int64_t{10}, std::string("https://q.example")));
  EXPECT_EQ(std::get<1>(times), std::tuple(std::int64_t{30}, false));
}

TEST_F(MirrorRepo, ASlotKeepsItsFirstMatchTime) {
  const auto row = on_db([](db::Connection& c) {
    // An open slot as first mirrored: no provider, status 0, collateral 0 and no match time.
    SlotState slot{4, 1, "0xroot", 40, std::nullopt, 0, "0", 0, 0, 0, std::nullopt};
    upsert_slot(c, slot);
    slot.provider = "0xp";
    slot.status = 1;
    // The stored match time is still null here, so this write fills it in; an existing null does
    // not count as a first match time.
    slot.matched_at = 500;
    upsert_slot(c, slot);
    slot.status = 2;
    // A later write with another time must lose against the stored 500, while its status 2 must
    // win: the row is updated except for this one field.
    slot.matched_at = 900;
    upsert_slot(c, slot);
    return c.query_one<std::tuple<std::optional<std::string>, std::int64_t, std::optional<std::int64_t>>>(
        "SELECT provider, status, matched_at FROM chain_slots WHERE order_id = 4 AND slot = 1");
  });
  EXPECT_EQ(row, std::tuple(std::optional<std::string>("0xp"), std::int64_t{2}, std::optional<std::int64_t>(500)));
}

TEST_F(MirrorRepo, AnEventAtAStoredPositionIsIgnored) {
  const auto inserted = on_db([](db::Connection& c) {
    // Block 12 and log index 3 form the position that identifies the event. The insert returns the
    // number of rows it added, which is what the test collects.
    NewChainEvent event{12, 3, "0xtx", "OrderPlaced", 1, "0xo", std::nullopt, "{}", 100};
    const auto first = insert_event(c, event);
    // Another name at the same position is still a duplicate: the position decides, not the
    // content.
    event.name = "SlotMatched";
    const auto again = insert_event(c, event);
    // Log index 4 in the same block is a new position, so this insert adds a row.
    event.log_index = 4;
    const auto next = insert_event(c, event);
    return std::tuple(first, again, next, c.query_one<std::int64_t>("SELECT COUNT(*) FROM chain_events"));
  });
  // Inserts of 1, 0 and 1 rows leave two rows in the table.
  EXPECT_EQ(inserted, std::tuple(std::int64_t{1}, std::int64_t{0}, std::int64_t{1}, std::int64_t{2}));
}

TEST_F(MirrorRepo, NumbersAboveTheSignedRangeAreClamped) {
  // 2^64 - 1 has all bits set, so a plain cast to a signed integer would store -1 instead of a
  // large number.
  constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max();
  const auto row = on_db([](db::Connection& c) {
    auto order = terms("1");
    order.duration = kHuge;
    // The id is clamped as well as the duration, so the key of this row is 2^63 - 1. Two different
    // ids above the range would meet in the same row.
    upsert_order(c, kHuge, order, 0);
    insert_event(c, NewChainEvent{kHuge, kHuge, "0xtx", "OrderPlaced", kHuge, std::nullopt, std::nullopt, "{}", 0});
    const auto stored = c.query_one<std::tuple<std::int64_t, std::int64_t>>("SELECT order_id, duration FROM chain_orders");
    const auto event = c.query_one<std::tuple<std::int64_t, std::int64_t, std::int64_t>>(
        "SELECT block, log_index, order_id FROM chain_events");
    return std::tuple(stored, event);
  });
  EXPECT_EQ(std::get<0>(row), std::tuple(kMaxI64, kMaxI64));
  EXPECT_EQ(std::get<1>(row), std::tuple(kMaxI64, kMaxI64, kMaxI64));
  // The border itself: 2^63 - 1 still fits and passes unchanged, as does a small number.
  EXPECT_EQ(clamp_i64(static_cast<std::uint64_t>(kMaxI64)), kMaxI64);
  EXPECT_EQ(clamp_i64(42), 42);
}

TEST_F(MirrorRepo, OpenOrdersAreThoseWithASlotPendingOrActive) {
  auto ids = on_db([](db::Connection& c) {
    // Pairs of order and slot status. Order 1 has one slot in status 0, order 2 has two in status
    // 1, and order 3 has just 2 and 3. Order 2 must appear once although two of its slots qualify.
    const std::pair<std::uint64_t, std::uint8_t> slots[] = {{1, 0}, {1, 2}, {2, 1}, {2, 1}, {3, 2}, {3, 3}};
    std::uint32_t index = 0;
    for (const auto& [order, status] : slots) {
      // The slot number runs on across the orders, from 0 to 5, so no pair overwrites another
      // one's row.
      upsert_slot(c, SlotState{order, index++, "0xr", 1, std::nullopt, status, "0", 0, 0, 0, std::nullopt});
    }
    return list_open_order_ids(c);
  });
  // The test makes no demand on the order of the ids, so it sorts them before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(MirrorRepo, ANewSlotLeavesAMirroredOneAloneAndCancellingTouchesOnlyWaitingSlots) {
  using Row = std::tuple<std::int64_t, std::optional<std::string>, std::int64_t, std::string>;
  const auto rows = on_db([](db::Connection& c) {
    // A slot that is already matched, with provider, status 1 and collateral 90. The insert that
    // follows names the same slot with another root and leaf count and must not reset it.
    upsert_slot(c, SlotState{5, 0, "0xa", 40, std::string("0xp"), 1, "90", 3, 0, 0, 500});
    insert_slot(c, 5, 0, "0xother", 1);
    // A slot not yet mirrored is created waiting: status 0, no provider, collateral 0. That makes
    // it the one row the cancellation below can change.
    insert_slot(c, 5, 1, "0xb", 40);
    upsert_slot(c, SlotState{5, 2, "0xc", 40, std::nullopt, 3, "0", 0, 0, 0, std::nullopt});
    cancel_open_slots(c, 5);
    // Cancelling an order without slots is no error and leaves order 5 as it is.
    cancel_open_slots(c, 6);
    return c.query_all<Row>("SELECT slot, provider, status, collateral FROM chain_slots WHERE order_id = 5 ORDER BY slot");
  });
  // Slot 0 keeps status 1, slot 1 goes from 0 to 3, and slot 2 was 3 before and stays so.
  EXPECT_EQ(rows, (std::vector<Row>{{0, std::string("0xp"), 1, "90"}, {1, std::nullopt, 3, "0"}, {2, std::nullopt, 3, "0"}}));
}

TEST_F(MirrorRepo, OrdersAreFoundByAnOwnerInAnyCaseAndByAClampedId) {
  const auto found = on_db([](db::Connection& c) {
    upsert_order(c, 1, terms("1"), 10);
    upsert_order(c, 2, terms("2"), 20);
    // Stored under the clamped id 2^63 - 1, the highest there can be, so it comes first in the
    // list below.
    upsert_order(c, std::numeric_limits<std::uint64_t>::max(), terms("3"), 30);
    auto other = terms("4");
    other.owner = "0xdef0000000000000000000000000000000000002";
    upsert_order(c, 3, other, 40);
    std::vector<std::int64_t> ids;
    for (const auto& order : list_orders_by_owner(c, "0XABC0000000000000000000000000000000000001")) {
      ids.push_back(order.order_id);
    }
    // 2^63 is a different number from the 2^64 - 1 used for storing, but both clamp to 2^63 - 1,
    // so the lookup finds the order with price 3.
    const auto huge = get_order(c, static_cast<std::uint64_t>(kMaxI64) + 1);
    return std::tuple(ids, huge ? huge->price : "", get_order(c, 9).has_value());
  });
  // Newest first, and without order 3, which has another owner. Ids and placement times fall
  // together here, so this list does not tell which of the two it is sorted by.
  EXPECT_EQ(std::get<0>(found), (std::vector<std::int64_t>{kMaxI64, 2, 1}));
  EXPECT_EQ(std::get<1>(found), "3");
  EXPECT_FALSE(std::get<2>(found));
}

TEST_F(MirrorRepo, AnOrdersSettledChecksAreThoseItsRewardsSettledEventsName) {
  const auto settled = on_db([](db::Connection& c) {
    // The block number is all that sets these events apart, since the log index is 0 throughout. A
    // repeated block number would make the second event a duplicate and drop it.
    const auto settlement = [&c](std::int64_t block, std::uint64_t order, std::string data, std::string name) {
      insert_event(c, NewChainEvent{static_cast<std::uint64_t>(block), 0, "0xt", std::move(name), order, std::nullopt,
                                    std::nullopt, std::move(data), 0});
    };
    settlement(1, 4, R"({"check":2,"pool":"7","winners":1})", "RewardsSettled");
    settlement(2, 4, R"({"check":0,"pool":"0","winners":0})", "RewardsSettled");
    settlement(3, 4, R"({"check":2,"pool":"0","winners":0})", "RewardsSettled");  // named twice, counted once
    settlement(4, 4, "{}", "RewardsSettled");                                      // a log that did not decode
    settlement(5, 4, R"({"check":"5"})", "RewardsSettled");                        // not a number
    settlement(6, 5, R"({"check":1,"pool":"7","winners":1})", "RewardsSettled");   // another order
    settlement(7, 4, R"({"check":3,"slot":0})", "PaymentReleased");                // another event
    return settled_checks(c, 4);
  });
  // The checks were stored as 2, 0, 2. They come back ascending and without the repeat, and the
  // entry whose check is the text "5" is skipped rather than converted.
  EXPECT_EQ(settled, (std::vector<std::int64_t>{0, 2}));
}

TEST_F(MirrorRepo, EventsComeNewestFirstFilteredByNamePartyAndTime) {
  const auto lists = on_db([](db::Connection& c) {
    // A transfer: owner is the sender, provider the receiver.
    insert_event(c, NewChainEvent{10, 0, "0xt1", "Transfer", std::nullopt, "0xa", "0xb", "{}", 100});
    insert_event(c, NewChainEvent{10, 2, "0xt1", "OrderPlaced", 1, "0xa", std::nullopt, "{}", 100});
    insert_event(c, NewChainEvent{11, 1, "0xt2", "SlotMatched", 1, std::nullopt, "0xb", "{}", 200});
    // The oldest event is inserted last, so a list in reverse insertion order would fail the
    // checks below.
    insert_event(c, NewChainEvent{9, 5, "0xt0", "PeriodOpened", std::nullopt, std::nullopt, std::nullopt, "{}", 50});
    const auto ids = [&](const std::optional<std::string>& name, const std::optional<std::string>& party,
                         std::int64_t since, std::int64_t limit) {
      // Names alone identify the rows, since each of the four events has a different one.
      std::vector<std::string> names;
      for (const auto& e : list_events(c, name, party, since, limit)) names.push_back(e.name);
      return names;
    };
    // A limit of -1 means no limit. The second call has three events at or after time 100 but
    // takes two, so the limit must cut the oldest, the transfer at log index 0.
    return std::vector{ids(std::nullopt, std::nullopt, 0, -1), ids(std::nullopt, std::nullopt, 100, 2),
                       ids(std::nullopt, std::string("0xB"), 0, 10), ids(std::nullopt, std::string("0xa"), 0, 10),
                       ids(std::string("Transfer"), std::nullopt, 0, 10)};
  });
  using Names = std::vector<std::string>;
  EXPECT_EQ(lists[0], (Names{"SlotMatched", "OrderPlaced", "Transfer", "PeriodOpened"}));
  EXPECT_EQ(lists[1], (Names{"SlotMatched", "OrderPlaced"}));
  // The party matches in any case, and it matches the provider column here and the owner column in
  // the next check.
  EXPECT_EQ(lists[2], (Names{"SlotMatched", "Transfer"}));
  EXPECT_EQ(lists[3], (Names{"OrderPlaced", "Transfer"}));
  EXPECT_EQ(lists[4], (Names{"Transfer"}));
}

// Totals over every event a filter takes, whatever their number, exact past 64 bits, per order.
TEST_F(MirrorRepo, EventAmountsAreSummedOverEveryEventTheFilterTakes) {
  const auto totals = on_db([](db::Connection& c) {
    // Order 1 alone is mirrored. Order 2 exists in the events below but has no row of its own,
    // which decides the result of the filter by owner.
    upsert_order(c, 1, terms("1"), 100);
    const auto many = [&](int count, std::string_view provider, std::string_view data, std::int64_t order_id) {
      // One statement creates all the rows: the recursion counts from 1 to the wanted number, and
      // the blocks continue after the highest stored one, so repeated calls do not collide on a
      // position.
      c.execute("INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) "
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                "SELECT (SELECT COALESCE(MAX(block), 0) FROM chain_events) + i, 0, '0xt', 'PaymentReleased', ?4, "
                "NULL, ?2, ?3, 1 FROM n",
                count, std::string(provider), std::string(data), order_id);
    };
    many(10'050, "0xb", R"({"amount":"3","kind":1})", 1);
    many(10'020, "0xb", R"({"amount":"2","kind":0})", 2);
    many(2, "0xc", R"({"amount":"340282366920938463463374607431768211455"})", 1);  // 2^128 - 1 twice
    many(1, "0xb", "{", 1);                                                          // unreadable
    many(1, "0xb", R"({"amount":7})", 1);                                            // not a text
    many(1, "0xb", R"({"amount":"+00012","kind":5})", 2);                             // read as 12
    // The filter's fields are, in order, the event name, a party, the owner, the order id and the
    // provider. A field left empty does not restrict the sum.
    const auto sum = [&](EventTotalFilter filter) { return sum_event_amounts(c, filter, {"amount"}); };
    return std::vector{sum({"PaymentReleased", std::nullopt, std::nullopt, std::nullopt, "0xB"}),
                       sum({"PaymentReleased", std::nullopt, std::nullopt, 1, "0xb"}),
                       sum({std::nullopt, std::string("0xc"), std::nullopt, std::nullopt, std::nullopt}),
                       sum({"PaymentReleased", std::nullopt, terms("1").owner, std::nullopt, "0xb"}),
                       sum({"Slashed", std::nullopt, std::nullopt, std::nullopt, std::nullopt})};
  });
  using Totals = std::vector<std::tuple<std::int64_t, core::u128>>;
  // Order 1 gives 10'050 * 3 = 30'150; the unreadable row and the plain number 7 add nothing.
  // Order 2 gives 10'020 * 2 + 12 = 20'052.
  EXPECT_EQ(totals[0], (Totals{{1, 30'150}, {2, 20'052}}));
  EXPECT_EQ(totals[1], (Totals{{1, 30'150}}));
  // Two amounts of 2^128 - 1 stop at the largest 128-bit value. Wrapping around would give 2^128 -
  // 2.
  EXPECT_EQ(totals[2], (Totals{{1, ~core::u128{0}}}));
  // The events carry no owner themselves, so the owner is found through the mirrored order. Order
  // 2 is not mirrored and drops out.
  EXPECT_EQ(totals[3], (Totals{{1, 30'150}}));
  // A filter that takes no event gives an empty list, not an entry with a total of 0.
  EXPECT_EQ(totals[4], Totals{});
}

}  // namespace
}  // namespace vortan::features::chain_sync
