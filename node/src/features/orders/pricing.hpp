// The owner's side of the market's prices: the price choice of a request, which offers fit an
// order and how they rank, the market price drawn from them, the check schedule of an order and
// the quote that puts it all together. Pure functions over offers already read; the order service
// (service.hpp) reads the offers and the period length for them. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/sentences.hpp"
#include "features/chain_sync/service.hpp"
#include "vortan/core/arithmetic.hpp"

namespace vortan::features::orders {

using core::u128;

namespace pricing {

// The margin over the reference offer, in basis points.
struct Market {
  std::uint32_t slippage_bps = 0;
  friend bool operator==(const Market&, const Market&) = default;
};
struct Manual {
  u128 price = 0;
  friend bool operator==(const Manual&, const Manual&) = default;
};
// A price choice: a market price with a margin, or the price the user typed.
using Pricing = std::variant<Market, Manual>;

// The price choice as a request carries it: a market slippage, or a manual price as text.
struct MarketRequest {
  std::uint32_t slippage_bps = 0;
};
struct ManualRequest {
  std::string price;
};
using PricingRequest = std::variant<MarketRequest, ManualRequest>;

inline constexpr std::string_view kSlippageText = sentence::kSlippageChoices;

// A market slippage of 100, 300, 500 or 1,000; a manual price of decimal digits with an optional
// "+", white space around them ignored, at most 2^128 - 1. InvalidInput kSlippageText or
// "Invalid price." otherwise.
Pricing check_slippage(const PricingRequest& request);

}  // namespace pricing

// The quote takes any slippage; only requests are held to the four choices.
using QuotePricing = pricing::Pricing;

using chain_sync::ChainOffer;

struct CheckSchedule {
  std::uint64_t period_len = 0;  // seconds
  std::uint64_t step = 0;        // periods between two checks, at least 1
  std::uint64_t checks = 0;
  u128 per_check = 0;  // one check of one slot, at least 1
  friend bool operator==(const CheckSchedule&, const CheckSchedule&) = default;
};

struct OrderQuote {
  std::uint32_t k = 0;
  std::uint32_t n = 0;
  std::uint64_t shard_bytes = 0;
  std::uint64_t duration = 0;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
  std::string price;  // decimal texts, from here on
  std::string per_check;
  std::string slot_price;
  std::string total_cost;
  std::uint64_t fitting_offers = 0;  // fitting offers whose tolerance admits the price
  bool market_available = false;     // at least n offers fit the order's size and duration
  std::uint64_t send_window = 0;     // seconds each provider is given to take its shard
  // Bytes a second that one send moved in the node's last pass with a large enough shard; none
  // before it has sent one.
  std::optional<std::uint64_t> send_rate;
  friend bool operator==(const OrderQuote&, const OrderQuote&) = default;
};

// The offer's asking price; a text that does not read as 0 to 2^128 - 1 asks the most there is.
u128 offer_price(const ChainOffer& offer);

// Active, automatically matching, large enough for the shard and long enough for the duration
// (negative limits count as 0).
bool offer_fits(const ChainOffer& offer, std::uint64_t shard_bytes, std::uint64_t duration);

// The fitting offers, cheapest first (an unreadable price counts as 0 here), then the earlier
// posted, then in the order given.
std::vector<ChainOffer> sort_candidates(const std::vector<ChainOffer>& offers, std::uint64_t shard_bytes,
                                        std::uint64_t duration);

// The n-th cheapest fitting offer's price (the dearest when fewer fit) raised by the slippage and
// rounded up; none when no offer fits.
std::optional<u128> market_offer_price(const std::vector<ChainOffer>& offers, std::uint64_t shard_bytes,
                                       std::uint64_t duration, std::uint32_t n, std::uint32_t slippage_bps);

// The checks of an order at the market's period length. InvalidInput "The price is too large."
// when the cost of one check overflows 128 bits.
CheckSchedule schedule_for(u128 price, std::uint64_t shard_bytes, std::uint64_t duration, std::uint64_t period_len);

// 3k, saturating at 2^32 - 1.
std::uint32_t shard_count(std::uint32_t k);

// The order's price: the manual one, or the market price over the offers; NotReady "There are no
// fitting offers yet to get a market price." when no offer fits.
u128 resolve_price(const QuotePricing& pricing, const std::vector<ChainOffer>& offers, std::uint64_t shard_bytes,
                   std::uint64_t duration, std::uint32_t n);

// The quote at that price over offers already read, with its send window and no send rate.
// Throws InvalidInput "The price is too large.",
// "The duration is too long." or "The total cost is too large.".
OrderQuote quote_from(u128 price, std::uint64_t shard_bytes, std::uint64_t duration, std::uint32_t k,
                      const std::vector<ChainOffer>& offers, std::uint64_t period_len);

// The data shards to propose: a third of the automatically matching offers, from 1 to 8.
std::uint32_t suggested_k(const std::vector<ChainOffer>& offers);

}  // namespace vortan::features::orders
