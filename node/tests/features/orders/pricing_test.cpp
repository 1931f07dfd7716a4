// The owner's price rules over offers in memory: the request's price choice, the fitting offers
// and their ranking, the market price, the check schedule and the quote with its worked examples,
// and the suggested k.
#include "features/orders/pricing.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/error.hpp"
#include "base/units.hpp"
#include "test_support/error_of.hpp"

namespace vortan::features::orders {
namespace {

// All 128 bits set, which is 340282366920938463463374607431768211455, the largest price that can
// be held. The same number appears below as text, and the text one higher must fail to parse.
constexpr u128 kMax = ~u128(0);

// An active, automatic offer that holds shards up to 1,000,000,000 bytes for up to 100,000
// periods, with a tolerance of 0. Tests override a single field, so a changed result can be traced
// to that field.
ChainOffer offer(std::string provider, std::string price, std::int64_t posted_at = 0) {
  return ChainOffer{std::move(provider), std::move(price), 1'000'000'000, 100'000, 0, true, true, "ep", posted_at};
}

std::vector<std::string> providers(const std::vector<ChainOffer>& offers) {
  std::vector<std::string> names;
  for (const auto& o : offers) names.push_back(o.provider);
  return names;
}

// A market request passes only with 100, 300, 500 or 1000 basis points, that is 1, 3, 5 or 10
// percent. A manual text may have spaces around it, one plus sign and leading zeros, but nothing
// inside the digits.
TEST(PriceChoice, SlippageIsOneOfFourAndAManualPriceIsAWholeNumber) {
  struct Case {
    pricing::PricingRequest request;
    std::optional<pricing::Pricing> accepted;
    std::string refusal;
  };
  const std::string slippage(pricing::kSlippageText);
  const Case cases[] = {
      {pricing::MarketRequest{100}, pricing::Market{100}, ""},
      {pricing::MarketRequest{300}, pricing::Market{300}, ""},
      {pricing::MarketRequest{500}, pricing::Market{500}, ""},
      {pricing::MarketRequest{1000}, pricing::Market{1000}, ""},
      {pricing::MarketRequest{0}, std::nullopt, slippage},
      {pricing::MarketRequest{200}, std::nullopt, slippage},
      {pricing::MarketRequest{10000}, std::nullopt, slippage},
      {pricing::ManualRequest{" 42 "}, pricing::Manual{42}, ""},
      {pricing::ManualRequest{"+0042"}, pricing::Manual{42}, ""},
      {pricing::ManualRequest{"340282366920938463463374607431768211455"}, pricing::Manual{kMax}, ""},
      {pricing::ManualRequest{"340282366920938463463374607431768211456"}, std::nullopt, "Invalid price."},
      {pricing::ManualRequest{""}, std::nullopt, "Invalid price."},
      {pricing::ManualRequest{"+"}, std::nullopt, "Invalid price."},
      {pricing::ManualRequest{"-1"}, std::nullopt, "Invalid price."},
      {pricing::ManualRequest{"4.2"}, std::nullopt, "Invalid price."},
      {pricing::ManualRequest{"4 2"}, std::nullopt, "Invalid price."},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      // The variant index in the message tells a failed market case from a failed manual one.
      EXPECT_EQ(pricing::check_slippage(c.request), *c.accepted) << c.request.index();
      continue;
    }
    const auto error = testing::error_of<NodeError>([&] { pricing::check_slippage(c.request); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), NodeError::Kind::InvalidInput);
    EXPECT_EQ(error->text(), c.refusal);
  }
}

// Unreadable text has two readings. offer_price gives the largest value, so such an offer would
// ask more than any real price, while the ranking counts it as 0 and puts it ahead of the offer at
// 5.
TEST(OfferPrice, UnreadableTextsAskTheMostButRankFirst) {
  EXPECT_EQ(offer_price(offer("a", "+17")), 17u);
  for (const char* text : {"", "+", "1e3", "-5", "340282366920938463463374607431768211456"}) {
    EXPECT_EQ(offer_price(offer("a", text)), kMax) << text;
  }
  const auto ranked = sort_candidates({offer("a", "5"), offer("b", "junk")}, 1, 1);
  EXPECT_EQ(providers(ranked), (std::vector<std::string>{"b", "a"}));
  // The junk offer is the only one, so it is also the dearest. Its ranking price of 0 stays 0
  // after a raise of 10 percent.
  EXPECT_EQ(market_offer_price({offer("b", "junk")}, 1, 1, 3, 1000), u128{0});
}

// An offer must be active, automatic, large enough and long enough. Equal prices go by posting
// time: "early" and "twin" were both posted at 3 and keep their input order, and "late" at 9
// follows them.
TEST(Candidates, FitTheOrderAndRankByPriceThenPostingThenMirrorOrder) {
  std::vector<ChainOffer> offers{offer("late", "100", 9), offer("early", "100", 3), offer("cheap", "50", 50),
                                 offer("twin", "100", 3)};
  auto manual = offer("manual", "1");
  manual.auto_match = false;
  auto small = offer("small", "1");
  // One byte under the 1,000-byte shard asked for below.
  small.capacity_bytes = 999;
  auto exact = offer("exact", "300");
  // The limit is inclusive: the offer fits a duration of 864 and drops out at 865, which is the
  // only difference between the two rankings below.
  exact.max_duration = 864;
  auto negative = offer("negative", "1");
  // Read as unsigned, -1 would be an enormous capacity and would pass the size test, so the sign
  // has to be respected.
  negative.capacity_bytes = -1;
  auto inactive = offer("inactive", "1");
  inactive.active = false;
  for (const auto& o : {manual, small, exact, negative, inactive}) offers.push_back(o);

  EXPECT_EQ(providers(sort_candidates(offers, 1000, 864)),
            (std::vector<std::string>{"cheap", "early", "twin", "late", "exact"}));
  EXPECT_EQ(providers(sort_candidates(offers, 1000, 865)),
            (std::vector<std::string>{"cheap", "early", "twin", "late"}));
}

TEST(MarketPrice, TheNthCheapestOrTheDearestRaisedAndRoundedUp) {
  const std::vector<ChainOffer> two{offer("a", "200"), offer("b", "100")};
  // Six offers are wanted but only two exist, so the dearest, 200, is taken and raised by 3
  // percent: 200 * 10,300 / 10,000 = 206.
  EXPECT_EQ(market_offer_price(two, 1, 1, 6, 300), u128{206});
  EXPECT_EQ(market_offer_price(two, 1, 1, 1, 0), u128{100});
  EXPECT_EQ(market_offer_price(two, 1, 1, 0, 0), u128{100}) << "n 0 takes the cheapest";
  // 1 raised by 1 percent is 1.01, and rounding up makes it 2.
  EXPECT_EQ(market_offer_price({offer("a", "1")}, 1, 1, 3, 100), u128{2});
  // The product with 10,100 stops at kMax. Dividing that by 10,000 leaves a remainder of 1,455, so
  // rounding up adds the 1.
  EXPECT_EQ(market_offer_price({offer("a", "340282366920938463463374607431768211455")}, 1, 1, 3, 100),
            kMax / 10'000 + 1)
      << "the raised price saturates before the division";
  // A duration of 1,000,000 is beyond the 100,000 that both offers allow, so there is no price at
  // all rather than a price of 0.
  EXPECT_FALSE(market_offer_price(two, 1, 1'000'000, 6, 300));
}

// The expected values are the period length, the step in periods, the number of checks and the
// cost of one check. The step is a tenth of the duration but at least 1, and very long periods
// push it down to 1. The number of checks is rounded up: 864 / 86 gives 11.
TEST(Schedule, StepChecksAndCostOfOneCheck) {
  struct Case {
    u128 price;
    std::uint64_t shard_bytes, duration, period_len;
    CheckSchedule expected;
  };
  // The cost is price * bytes * seconds per check / 2,592,000,000,000,000,000, rounded up and at
  // least 1. In the first row a check covers 864 * 300 = 259,200 s, so 1,000,000 * 1,000,000,000 *
  // 259,200 gives exactly 100. A zero price or a zero period still costs 1.
  const Case cases[] = {
      {1'000'000, 1'000'000'000, 8640, 300, {300, 864, 10, 100}},
      {1'000'000, 1'000'000'000, 864, 300, {300, 86, 11, 10}},  // 25,800 s per check: 9.95 rounds up
      {1'000'000, 1'000'000'000, 5, 300, {300, 1, 5, 1}},
      {1'000'000, 1'000'000'000, 8640, 0, {0, 864, 10, 1}},
      {1'000'000, 1'000'000'000, 8640, 400'000, {400'000, 1, 8640, 155}},
      {0, 1'000'000'000, 8640, 300, {300, 864, 10, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schedule_for(c.price, c.shard_bytes, c.duration, c.period_len), c.expected)
        << c.duration << " periods of " << c.period_len;
  }
  // Twice the largest price no longer fits in 128 bits, so the call must throw instead of wrapping
  // to a small cost.
  const auto error = testing::error_of<NodeError>([] { schedule_for(kMax, 2, 8640, 300); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "The price is too large.");
}

// With k = 2 there are 6 slots: 100 a check * 10 checks = 1,000 a slot, and 6,000 in total. Three
// offers admit the price of 1,000,000, namely 0, 4 and 5. Offers 1 to 3 ask 10 to 30 more and have
// no tolerance.
TEST(Quote, WorkedExampleAndItsCounts) {
  std::vector<ChainOffer> offers;
  for (int i = 0; i < 6; ++i) offers.push_back(offer("p" + std::to_string(i), std::to_string(1'000'000 + i * 10)));
  offers[0].tolerance_bps = 10'000;
  offers[5].price = "9000000";
  offers[5].tolerance_bps = 9'000;  // 900,000 at the lowest: admits 1,000,000
  offers[4].price = "999999";
  offers[4].tolerance_bps = -1;  // out of range: admits only its own price or more
  const auto quote = quote_from(1'000'000, 1'000'000'000, 8640, 2, offers, 300);
  EXPECT_EQ(quote, (OrderQuote{2, 6, 1'000'000'000, 8640, 864, 10, "1000000", "100", "1000", "6000", 3, true, 1800, std::nullopt}));

  // k = 3 needs 9 slots, and six candidates are too few for a market price. The six above were
  // just enough for k = 2.
  EXPECT_FALSE(quote_from(0, 1'000'000'000, 8640, 3, offers, 300).market_available);
  EXPECT_EQ(quote_from(0, 1, 8640, 3, offers, 300).total_cost, "90") << "per check 1, 10 checks, 9 slots";
  EXPECT_EQ(quote_from(1'000'000, 1, 12, 1, offers, 300).send_window, 180u) << "an hour's order: 180 s at the least";
  // Three times this k is 4,294,967,298, which is 3 over the 32-bit limit. The count stops at the
  // limit, where wrapping would have left 2.
  EXPECT_EQ(shard_count(1'431'655'766), std::numeric_limits<std::uint32_t>::max());
}

// The three products are guarded one after another, and the rows pass one guard more each time. In
// the last row a slot costs about half the 128-bit range, so it fits alone, but the three slots of
// k = 1 do not.
TEST(Quote, OverflowsOfTheCheckTheSlotPriceAndTheTotal) {
  struct Case {
    u128 price;
    std::uint64_t duration, period_len;
    std::string refusal;
  };
  // At a period of 400,000 s every period is a check, and one byte costs ceil(price / 6,480,000,000,000) a check.
  const u128 dear = kMax / 400'000;
  const Case cases[] = {
      {kMax, 8640, 300, "The price is too large."},
      {dear, std::numeric_limits<std::uint64_t>::max(), 400'000, "The duration is too long."},
      {dear, 1'295'999'999'999'999'999, 400'000, "The total cost is too large."},  // half the range a slot
  };
  for (const auto& c : cases) {
    // The offer list can stay empty because the price is passed in directly.
    const auto error = testing::error_of<NodeError>([&] { quote_from(c.price, 1, c.duration, 1, {}, c.period_len); });
    ASSERT_TRUE(error) << c.refusal;
    EXPECT_EQ(error->kind(), NodeError::Kind::InvalidInput);
    EXPECT_EQ(error->text(), c.refusal);
  }
}

// A market price comes from offers, so an empty list means "not ready" rather than bad input. A
// manual price is returned as it is, without any offer.
TEST(Quote, MarketPriceNeedsAFittingOffer) {
  const auto error = testing::error_of<NodeError>([] { resolve_price(pricing::Market{100}, {}, 1, 1, 3); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ErrorCode::NotReady);
  EXPECT_EQ(error->text(), "There are no fitting offers yet to get a market price.");
  EXPECT_EQ(resolve_price(pricing::Manual{7}, {}, 1, 1, 3), u128{7});
}

TEST(SuggestedK, AThirdOfTheAutomaticOffersFromOneToEight) {
  const std::pair<int, std::uint32_t> cases[] = {{0, 1}, {2, 1}, {9, 3}, {24, 8}, {30, 8}};
  for (const auto& [count, k] : cases) {
    std::vector<ChainOffer> offers(static_cast<std::size_t>(count), offer("p", "1"));
    auto manual = offer("m", "1");
    manual.auto_match = false;
    // Six manual offers would add 2 to k if they were counted: with 9 automatic ones, 15 / 3 would
    // give 5 instead of 3.
    offers.insert(offers.end(), 6, manual);
    EXPECT_EQ(suggested_k(offers), k) << count;
  }
}

TEST(Units, WideDecimalTextsRoundTrip) {
  EXPECT_EQ(units::u128_text(0), "0");
  EXPECT_EQ(units::u128_text(kMax), "340282366920938463463374607431768211455");
  EXPECT_EQ(units::parse_u128(units::u128_text(kMax)), kMax);
  EXPECT_EQ(units::parse_u128("+007"), u128{7});
  // The parser itself refuses spaces. The manual price " 42 " is accepted above only because it is
  // trimmed before parsing.
  EXPECT_FALSE(units::parse_u128(" 7"));
}

}  // namespace
}  // namespace vortan::features::orders
