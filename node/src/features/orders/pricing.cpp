/*
 * Turns a price choice and a list of offers into one price, and that price into a full quote. A
 * request's choice passes through check_slippage; resolve_price then keeps a typed price as it
 * stands or draws one from the ranked offers. quote_from takes the finished price, lays out the
 * checks with schedule_for and multiplies the cost of one check up to a slot and to the whole
 * order. Market price and quote both pick their offers through sort_candidates, so they see the
 * same ones for the same size and duration. No state is kept between calls.
 */
#include "features/orders/pricing.hpp"

#include <algorithm>
#include <limits>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "base/text.hpp"
#include "base/units.hpp"

namespace vortan::features::orders {
namespace {

constexpr u128 kMaxU128 = ~u128(0);
constexpr u128 kBps = 10'000;

// The price as the candidate order ranks it: an unreadable text counts as 0.
u128 ranking_price(const ChainOffer& offer) { return units::parse_u128(offer.price).value_or(0); }

// Without the clamp a limit of -1 would cast to 2^64 - 1 and the offer would fit an order of any
// size or length.
std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// a · b, none past 2^128 - 1.
std::optional<u128> checked_product(u128 a, u128 b) {
  // Tested by division before multiplying, because an unsigned product wraps silently; a zero `a`
  // skips the division.
  if (a != 0 && b > kMaxU128 / a) return std::nullopt;
  return a * b;
}

}  // namespace

namespace pricing {

Pricing check_slippage(const PricingRequest& request) {
  if (const auto* market = std::get_if<MarketRequest>(&request)) {
    switch (market->slippage_bps) {
      case 100:
      case 300:
      case 500:
      case 1000: return Market{market->slippage_bps};
      default: throw NodeError::invalid_input(std::string(kSlippageText));
    }
  }
  // A manual price of 0 passes here; place_order_file refuses it afterwards.
  const auto price = units::parse_u128(text::trim(std::get<ManualRequest>(request).price));
  if (!price) throw NodeError::invalid_input(std::string(sentence::kInvalidPrice));
  return Manual{*price};
}

}  // namespace pricing

// Unlike ranking_price, an unreadable text becomes the highest price, so quote_from does not take
// it for a cheap offer when it compares prices.
u128 offer_price(const ChainOffer& offer) { return units::parse_u128(offer.price).value_or(kMaxU128); }

bool offer_fits(const ChainOffer& offer, std::uint64_t shard_bytes, std::uint64_t duration) {
  return offer.active && offer.auto_match && non_negative(offer.capacity_bytes) >= shard_bytes &&
         non_negative(offer.max_duration) >= duration;
}

std::vector<ChainOffer> sort_candidates(const std::vector<ChainOffer>& offers, std::uint64_t shard_bytes,
                                        std::uint64_t duration) {
  std::vector<ChainOffer> candidates;
  std::copy_if(offers.begin(), offers.end(), std::back_inserter(candidates),
               [&](const ChainOffer& offer) { return offer_fits(offer, shard_bytes, duration); });
  std::stable_sort(candidates.begin(), candidates.end(), [](const ChainOffer& a, const ChainOffer& b) {
    const u128 price_a = ranking_price(a);
    const u128 price_b = ranking_price(b);
    if (price_a != price_b) return price_a < price_b;
    return a.posted_at < b.posted_at;
  });
  return candidates;
}

std::optional<u128> market_offer_price(const std::vector<ChainOffer>& offers, std::uint64_t shard_bytes,
                                       std::uint64_t duration, std::uint32_t n, std::uint32_t slippage_bps) {
  const auto candidates = sort_candidates(offers, shard_bytes, duration);
  if (candidates.empty()) return std::nullopt;
  // Zero-based index of the n-th offer; n = 0 is kept from wrapping. With n = 6 and four
  // candidates the index 5 is cut to 3, the dearest.
  const std::size_t wanted = n == 0 ? 0 : n - 1;
  const u128 reference = ranking_price(candidates[std::min(wanted, candidates.size() - 1)]);
  const u128 raised = checked_product(reference, kBps + slippage_bps).value_or(kMaxU128);
  // Rounds up by the remainder, as adding 9,999 first could overflow. A reference of 101 at 300
  // bps gives 1,040,300, so 104 and a remainder: 105.
  return raised / kBps + (raised % kBps != 0 ? 1 : 0);
}

CheckSchedule schedule_for(u128 price, std::uint64_t shard_bytes, std::uint64_t duration, std::uint64_t period_len) {
  const std::uint64_t step = core::check_step(duration, period_len);
  const std::uint64_t checks = core::div_ceil_nonzero(duration, step);
  // Seconds between two checks, saturated so that a wrapped product cannot make a check look short
  // and cheap. The max with 1 only guards the division; a period length of 0 still gives 0
  // seconds.
  const std::uint64_t seconds = step > std::numeric_limits<std::uint64_t>::max() / std::max<std::uint64_t>(period_len, 1)
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : step * period_len;
  const auto per_check = core::storage_cost(price, shard_bytes, seconds);
  if (!per_check) throw NodeError::invalid_input(std::string(sentence::kPriceTooLarge));
  return CheckSchedule{period_len, step, checks, *per_check};
}

std::uint32_t shard_count(std::uint32_t k) {
  // Widened first: k = 1,431,655,766 would wrap to 2 in 32 bits, but is capped at 4,294,967,295
  // here.
  const std::uint64_t n = std::uint64_t{k} * 3;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

u128 resolve_price(const QuotePricing& pricing, const std::vector<ChainOffer>& offers, std::uint64_t shard_bytes,
                   std::uint64_t duration, std::uint32_t n) {
  // A manual price needs no offers, so an empty list fails only a market choice.
  if (const auto* manual = std::get_if<pricing::Manual>(&pricing)) return manual->price;
  const auto price =
      market_offer_price(offers, shard_bytes, duration, n, std::get<pricing::Market>(pricing).slippage_bps);
  if (!price) throw NodeError::coded(std::string(sentence::kNoMarketPrice), ErrorCode::NotReady);
  return *price;
}

OrderQuote quote_from(u128 price, std::uint64_t shard_bytes, std::uint64_t duration, std::uint32_t k,
                      const std::vector<ChainOffer>& offers, std::uint64_t period_len) {
  const std::uint32_t n = shard_count(k);
  const auto candidates = sort_candidates(offers, shard_bytes, duration);
  const CheckSchedule schedule = schedule_for(price, shard_bytes, duration, period_len);
  // Each product has its own error text, so the order of these steps decides which one the user
  // sees. With 7 per check, 10 checks and k = 2, a slot costs 70 and the six slots 420.
  const auto slot_price = checked_product(schedule.per_check, schedule.checks);
  if (!slot_price) throw NodeError::invalid_input(std::string(sentence::kDurationTooLong));
  const auto total_cost = checked_product(*slot_price, n);
  if (!total_cost) throw NodeError::invalid_input(std::string(sentence::kTotalCostTooLarge));
  const auto admitted = std::count_if(candidates.begin(), candidates.end(), [&](const ChainOffer& offer) {
    // A tolerance outside 32 bits counts as 0, since the cast would turn -1 into the largest one.
    const auto tolerance = offer.tolerance_bps >= 0 && offer.tolerance_bps <= std::numeric_limits<std::uint32_t>::max()
                               ? static_cast<std::uint32_t>(offer.tolerance_bps)
                               : 0u;
    return core::at_least_bps_below(price, offer_price(offer), tolerance);
  });
  // Filled by position: the values must follow OrderQuote's field order, where swapped neighbours
  // of one type would still compile. market_available counts candidates whatever they ask, so it
  // can be true while no offer admits the price.
  return OrderQuote{k,
                    n,
                    shard_bytes,
                    duration,
                    schedule.step,
                    schedule.checks,
                    units::u128_text(price),
                    units::u128_text(schedule.per_check),
                    units::u128_text(*slot_price),
                    units::u128_text(*total_cost),
                    static_cast<std::uint64_t>(admitted),
                    candidates.size() >= n,
                    core::send_deadline_secs(std::max<std::uint64_t>(schedule.step, 1), period_len),
                    std::nullopt};
}

std::uint32_t suggested_k(const std::vector<ChainOffer>& offers) {
  const auto matching = std::count_if(offers.begin(), offers.end(), [](const ChainOffer& o) { return o.auto_match; });
  // Ten matching offers propose 3; fewer than six, even none, propose 1, and 24 or more propose 8.
  return static_cast<std::uint32_t>(std::clamp<std::ptrdiff_t>(matching / 3, 1, 8));
}

}  // namespace vortan::features::orders
