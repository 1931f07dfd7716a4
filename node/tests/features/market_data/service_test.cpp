// Market data on a fixture mirror: the reference price over the last day's matched slots and its
// fallbacks, price texts that do not read, saturation, the order book's order, and the price
// history.
#include "features/market_data/service.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/runtime/virtual_clock.hpp"
#include "store/db/db.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::market_data {
namespace {

using chain_sync::NewChainEvent;
using chain_sync::OfferTerms;
using chain_sync::OrderTerms;
using chain_sync::SlotState;

// Seconds since the epoch; the fixture's clock is built with it and the tests place matches
// relative to it, so kNow - 86'400 lies exactly one day back.
constexpr std::uint64_t kNow = 1'700'000'000;
const std::string kOwner = "0x00000000000000000000000000000000000000a1";
// 2^128 - 1, the largest value a U128 holds; the same text ending in 6 is the first that no longer
// fits.
const std::string kMax128 = "340282366920938463463374607431768211455";

class MarketData : public ::testing::Test {
 protected:
  // Mirrors an order of which only the id, price and shard size vary. The price stays text all the
  // way to the store, so a test can plant one that is too large to read.
  void order(std::uint64_t id, std::string price, std::uint64_t shard_bytes) {
    run([](db::Connection& c, std::uint64_t i, const std::string& p, std::uint64_t s) {
      chain_sync::upsert_order(c, i, OrderTerms{kOwner, p, "1", 20, s, 2, 10, 1, 3}, 0);
    }, id, std::move(price), shard_bytes);
  }
  // Block 0 means "pick the next unused one": the counter is static, so events stored without a
  // position do not share a block and log index. Tests that care about order pass both.
  void matched(std::uint64_t order_id, std::int64_t ts, std::uint64_t block = 0, std::uint64_t log_index = 0) {
    static std::uint64_t next = 1;
    NewChainEvent event{block == 0 ? next++ : block, log_index, "", "SlotMatched", order_id, std::nullopt,
                        std::nullopt, "{}", ts};
    run([](db::Connection& c, const NewChainEvent& e) { chain_sync::insert_event(c, e); }, event);
  }
  // Only what the price and the book look at varies: auto_match and active decide whether the
  // offer counts, and posted_at settles ties between equal prices.
  void offer(std::string provider, std::string price, bool auto_match, std::int64_t posted_at, bool active = true) {
    run([](db::Connection& c, const std::string& who, const OfferTerms& t, std::int64_t at) {
      chain_sync::upsert_offer(c, who, t, at);
    }, std::move(provider), OfferTerms{std::move(price), "", 1, 1, 0, auto_match, active}, posted_at);
  }
  // Status 0 is what the book counts as an open slot; the tests use 1 for a matched one.
  void slot(std::uint64_t order_id, std::uint32_t index, std::uint8_t status) {
    run([](db::Connection& c, const SlotState& s) { chain_sync::upsert_slot(c, s); },
        SlotState{order_id, index, "0xr", 1, std::nullopt, status, "0", 0, 0, 0, std::nullopt});
  }
  // Blocks until the pool has run the work, so the write is in place before the test's next line.
  // Work and arguments are taken by value and moved on, which keeps the job free of references to
  // the caller's temporaries.
  template <class F, class... Args>
  void run(F work, Args... args) {
    runtime::block_on(pool.run(std::move(work), std::move(args)...));
  }
  MarketPrice price() { return runtime::block_on(market.market_price()); }

  // Members are destroyed in reverse order, so the services and the pool go before the directory
  // that holds the database file.
  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(kNow);
  std::shared_ptr<chain_sync::ChainSyncService> chain_sync =
      std::make_shared<chain_sync::ChainSyncService>(pool, clock, 0);
  MarketDataService market{pool, chain_sync, clock};
};

TEST(MarketPriceText, ReadsOnlyPlainDecimalsThatFit) {
  // A plus sign and leading zeros are accepted. Everything else that is not plain digits gives 0,
  // as does 2^128, which does not saturate; a 0 therefore does not tell a real zero from an
  // unreadable text.
  const std::pair<std::string, U128> cases[] = {
      {"0", 0}, {"+25", 25}, {"007", 7}, {"", 0}, {"+", 0}, {"-5", 0}, {"1.5", 0}, {" 1", 0}, {"0x10", 0},
      {kMax128, ~U128(0)}, {"340282366920938463463374607431768211456", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(read_price(text), value) << "'" << text << "'";
}

TEST_F(MarketData, WithoutMatchesOrAutomaticOffersThereIsNoPrice) {
  offer("0xp", "3", false, 1);
  EXPECT_EQ(price(), (MarketPrice{std::nullopt, "none"}));
}

TEST_F(MarketData, TheLastDaysMatchesAreWeightedByShardSize) {
  order(1, "10", 1000);
  order(2, "30", 3000);
  // The window includes its far edge.
  matched(1, kNow - 86'400);  // exactly a day old: counts
  matched(2, kNow - 10);
  matched(2, kNow - 86'401);  // a second older: does not count
  matched(9, kNow);           // order not mirrored: nothing
  offer("0xp", "1", true, 1);
  // (10 x 1000 + 30 x 3000) / 4000 = 25. Counting the match that is too old would give 190000 /
  // 7000, or 27, and the offer at 1 is not consulted while matches carry weight.
  EXPECT_EQ(price(), (MarketPrice{U128(25), "matched_24h"}));
}

TEST_F(MarketData, AWeightedMeanRoundsDown) {
  order(1, "10", 500);
  order(2, "11", 500);
  matched(1, kNow);
  matched(2, kNow);
  // (10 x 500 + 11 x 500) / 1000 = 10.5, cut to 10.
  EXPECT_EQ(price(), (MarketPrice{U128(10), "matched_24h"}));
}

TEST_F(MarketData, MatchesOfEmptyShardsFallBackToTheCheapestAutomaticOffer) {
  // A shard size of 0 gives the match no weight, so there is nothing to divide by and the offers
  // decide.
  order(1, "10", 0);
  matched(1, kNow);
  offer("0xa", "7", true, 1);
  offer("0xb", "2", false, 1);         // cheaper but not matching automatically
  offer("0xc", "1", true, 1, false);   // cheaper but withdrawn
  EXPECT_EQ(price(), (MarketPrice{U128(7), "lowest_offer"}));
  offer("0xd", "not a number", true, 1);
  EXPECT_EQ(price(), (MarketPrice{U128(0), "lowest_offer"})) << "a price that does not read counts as 0";
}

TEST_F(MarketData, OversizedPricesCountAsZeroAndSumsSaturate) {
  // This price is 2^128 and reads as 0, but its 100 bytes still enter the divisor.
  order(1, "340282366920938463463374607431768211456", 100);
  matched(1, kNow);
  EXPECT_EQ(price(), (MarketPrice{U128(0), "matched_24h"})) << "weight without value";
  order(2, kMax128, 100);
  matched(2, kNow);
  // The same order matched twice counts twice.
  matched(2, kNow);
  // (2^128 - 1) x 100 saturates, so does its sum; divided by the weight of 300.
  EXPECT_EQ(price(), (MarketPrice{~U128(0) / 300, "matched_24h"}));
}

TEST_F(MarketData, TheBookListsAutomaticOffersCheapestFirstAndOrdersWithOpenSlots) {
  offer("0xlate", "5", true, 20);
  offer("0xearly", "5", true, 10);
  offer("0xcheap", "4", true, 30);
  offer("0xmanual", "1", false, 1);
  order(1, "10", 100);  // three open slots of five
  for (std::uint32_t s = 0; s < 5; ++s) slot(1, s, s < 3 ? 0 : 1);
  order(2, "10", 100);  // newer at the same price: listed first
  slot(2, 0, 0);
  order(3, "99", 100);  // all matched: absent
  slot(3, 0, 1);
  order(4, "50", 100);
  slot(4, 0, 0);

  const auto book = runtime::block_on(market.order_book());
  std::vector<std::string> providers;
  for (const auto& o : book.offers) providers.push_back(o.provider);
  EXPECT_EQ(providers, (std::vector<std::string>{"0xcheap", "0xearly", "0xlate"}));
  std::vector<std::pair<std::int64_t, std::int64_t>> orders;
  for (const auto& o : book.open_orders) orders.emplace_back(o.order_id, o.open_slots);
  // Highest price first: order 4 at 50, then 2 and 1 at 10. Each pair is the order id and its
  // number of open slots.
  EXPECT_EQ(orders, (std::vector<std::pair<std::int64_t, std::int64_t>>{{4, 1}, {2, 1}, {1, 3}}));
  // Slots with status 1 alone do not make a matched price: no SlotMatched event was stored, so the
  // cheapest automatic offer sets it.
  EXPECT_EQ(book.market_price, "4");
  EXPECT_EQ(book.market_price_source, "lowest_offer");
}

TEST_F(MarketData, TheHistoryIsOldestFirstAndSkipsOrdersNotMirrored) {
  order(1, "10", 100);
  order(2, "20", 100);
  // Stored out of order on purpose. The expected order 300, 400, 500 is also that of block and log
  // index: 90/0, 100/1, 100/2.
  matched(1, 500, 100, 2);
  matched(2, 400, 100, 1);
  matched(7, 450, 100, 3);  // not mirrored
  matched(1, 300, 90, 0);
  EXPECT_EQ(runtime::block_on(market.price_history()),
            (std::vector<PricePoint>{{"10", 300}, {"20", 400}, {"10", 500}}));
}

}  // namespace
}  // namespace vortan::features::market_data
