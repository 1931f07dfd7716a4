/*
 * Checks the conversions around a storage offer: texts into prices and order ids, a price and
 * tolerance into a floor price, and an offer into JSON. Malformed text must raise an InvalidInput
 * error that names the argument, and the tests go up to the largest value of each integer type and
 * one beyond it. Prices are 128 bits wide, order ids 64.
 */
#include "api/host/offers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace vortan::api::host {
namespace {

using chain::U128;

// Gives the error text, or nullopt when the read succeeds, so that an accepted bad text shows up
// as a mismatch. An exception of another type isn't caught here and fails the test.
template <class F>
std::optional<std::string> refusal(F&& read) {
  try {
    read();
    return std::nullopt;
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::InvalidInput);
    return error.text();
  }
}

TEST(OfferArguments, PricesAreDecimalTextsWithSpaceAroundThemAllowed) {
  EXPECT_EQ(parse_amount(" 1000 ", "price"), 1000);
  EXPECT_EQ(parse_amount("+1000", "price"), 1000);
  EXPECT_EQ(parse_amount("007", "price"), 7);
  EXPECT_EQ(parse_amount("340282366920938463463374607431768211455", "price"), std::numeric_limits<U128>::max());
  // The last text is one above the largest 128-bit value accepted above, so overflow must be
  // refused, not wrapped to 0.
  for (const std::string text : {"1e3", "-5", "+", "", " ", "10.5", "340282366920938463463374607431768211456"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(refusal([&] { parse_amount(text, "price"); }), "Invalid price.");
  }
}

// Stricter than prices: a space on either side is refused, though a leading plus sign is still
// accepted.
TEST(OfferArguments, OrderIdsAreDigitsWithNothingAround) {
  EXPECT_EQ(parse_order_id("12"), 12U);
  EXPECT_EQ(parse_order_id("+12"), 12U);
  EXPECT_EQ(parse_order_id("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  for (const std::string text : {" 12", "12 ", "12.0", "-12", "", "+", "0x12", "18446744073709551616"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(refusal([&] { parse_order_id(text); }), "Invalid order_id.");
  }
}

TEST(OfferArguments, TheFloorPriceGivesWayByTheTolerance) {
  struct Case {
    U128 price;
    std::uint32_t tolerance_bps;
    U128 floor;
  };
  const U128 max = std::numeric_limits<U128>::max();
  // The floor is price * (10000 - tolerance) / 10000, rounded down: 1000 at 2500 gives 1000 * 7500
  // / 10000 = 750, and 999 at 1 gives 9989001 / 10000 = 998. A tolerance above 10000 counts as
  // 10000, so the subtraction can't wrap below zero.
  const std::vector<Case> cases = {
      {1000, 0, 1000}, {1000, 2500, 750}, {1000, 10000, 0}, {1000, 4'000'000'000U, 0}, {999, 1, 998},
      {max, 0, max / 10000},  // the product saturates before the division
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tolerance_bps);
    EXPECT_EQ(floor_price(c.price, c.tolerance_bps), c.floor);
  }
}

TEST(OfferJson, TheOfferObjectWithANullProviderWithoutAWallet) {
  features::offers::ChainOffer offer;
  offer.price = 1000;
  offer.capacity_bytes = 1 << 20;
  offer.max_duration = 8640;
  offer.tolerance_bps = 2500;
  offer.auto_match = true;
  offer.active = true;
  // The empty address becomes a null provider. The price leaves as text, since 128 bits exceed
  // what a JSON number reader commonly keeps exactly, while the byte counts stay numbers.
  EXPECT_EQ(offer_json(offer, "", 1'700'000'000, 64).dump(),
            R"({"auto_match":true,"capacity_bytes":1048576,"max_duration":8640,"posted_at":1700000000,)"
            R"("price":"1000","provider":null,"tolerance_bps":2500,"used_bytes":64})");
  EXPECT_EQ(offer_json(offer, "0xab", 1, 0).at("provider"), "0xab");
}

}  // namespace
}  // namespace vortan::api::host
