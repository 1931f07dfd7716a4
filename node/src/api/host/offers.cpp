/*
 * Reads the text arguments of an offer or a withdrawal into numbers, and builds the JSON for an
 * offer's preview and for a chain offer. The preview joins revenue and collateral worked out from
 * the terms, a floor price, and a network fee that needs the chain. Prices and fees are 128-bit:
 * they are multiplied through one saturating helper and leave as decimal text.
 */
#include "api/host/offers.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "chain/calls.hpp"
#include "chain/client.hpp"
#include "features/offers/service.hpp"
#include "features/wallet/amounts.hpp"

namespace vortan::api::host {
namespace {

using chain::U128;
using chain::U256;

constexpr std::uint32_t kBps = 10000;

// a × b, 2^128 − 1 when it does not fit.
U128 saturating_product(U128 a, U128 b) {
  // The product of two 128-bit values fits in 256 bits, so the comparison sees the true result;
  // multiplying in U128 could lose the high bits first.
  const U256 product = U256(a) * U256(b);
  const U256 max = U256(std::numeric_limits<U128>::max());
  return product > max ? std::numeric_limits<U128>::max() : static_cast<U128>(product);
}

std::string decimal(U128 value) { return chain::amount_text(U256(value)); }

}  // namespace

U128 parse_amount(std::string_view text, std::string_view field) {
  return features::wallet::parse_amount(text, field);
}

std::uint64_t parse_order_id(std::string_view text) {
  const auto invalid = [] { return NodeError::invalid_input(std::string(sentence::kInvalidOrderId)); };
  // Only one sign is dropped: "+5" reads as 5, while "+" is left empty and "++5" fails at the
  // digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) throw invalid();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') throw invalid();
    // Each step is checked, not just the end: for 18446744073709551616 the last multiplication
    // still fits and adding the 6 overflows.
    if (__builtin_mul_overflow(value, 10U, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      throw invalid();
    }
  }
  return value;
}

U128 floor_price(U128 price, std::uint32_t tolerance_bps) {
  // The cap keeps this unsigned subtraction from wrapping. A price of 1000 at tolerance 250 keeps
  // 9750 and gives 975; the division rounds down, so 3 at tolerance 1 gives 2.
  const std::uint32_t kept = kBps - std::min(tolerance_bps, kBps);
  return saturating_product(price, kept) / kBps;
}

runtime::Task<nlohmann::json> offer_preview(const chain::ChainClient& chain, std::optional<chain::Address> wallet,
                                            PreviewTerms terms, std::uint64_t period_len, std::string endpoint) {
  // Runs before the chain is asked anything, so terms that overflow fail without a network call.
  const auto estimate = features::offers::service::offer_terms(terms.price, terms.capacity_bytes, terms.max_duration,
                                                               1, period_len);
  const U128 floor = floor_price(terms.price, terms.tolerance_bps);
  std::uint64_t gas = kFallbackOfferGas;
  if (wallet) {
    auto call = chain::calls::post_offer(U256(terms.price), terms.capacity_bytes, terms.max_duration,
                                         terms.tolerance_bps, true, endpoint);
    const chain::Address market = chain.market();
    const U256 value = 0;
    try {
      auto estimating = chain.estimate_gas(*wallet, market, value, std::move(call.calldata));
      gas = co_await std::move(estimating);
    } catch (const NodeError&) {
      // A refusal or an unreachable endpoint: the preview still shows a fee, from the usual gas.
    }
  }
  // Outside the try: without a gas price there is no fee to show, so its error ends the preview,
  // unlike a failed estimate.
  const U128 gas_price = co_await chain.gas_price();
  co_return nlohmann::json{{"floor_price", decimal(floor)},
                           {"collateral", estimate.collateral},
                           {"revenue_min", estimate.revenue_min},
                           {"revenue_max", estimate.revenue_max},
                           {"est_gas", decimal(saturating_product(gas, gas_price))}};
}

nlohmann::json offer_json(const features::offers::ChainOffer& offer, const std::string& provider,
                          std::uint64_t posted_at, std::uint64_t used_bytes) {
  return nlohmann::json{{"provider", provider.empty() ? nlohmann::json(nullptr) : nlohmann::json(provider)},
                        {"price", decimal(offer.price)},
                        {"capacity_bytes", offer.capacity_bytes},
                        {"max_duration", offer.max_duration},
                        {"tolerance_bps", offer.tolerance_bps},
                        {"auto_match", offer.auto_match},
                        {"posted_at", posted_at},
                        {"used_bytes", used_bytes}};
}

}  // namespace vortan::api::host
