// The provider's offer as the hosting screens show it: the strict readers of the offer and
// withdrawal arguments, the preview of an offer's terms and network fee, and the offer object.
// Safe from any thread; the preview reads the chain through the client it is given.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/task.hpp"
#include "chain/types.hpp"
#include "features/offers/types.hpp"

namespace vortan::chain {
class ChainClient;
}

namespace vortan::api::host {

// The gas of an offer post when it cannot be estimated.
inline constexpr std::uint64_t kFallbackOfferGas = 150000;

// Decimal text with white space around it and an optional "+", below 2^128. InvalidInput
// "Invalid {field}." else.
chain::U128 parse_amount(std::string_view text, std::string_view field);

// An optional "+" and then digits only (no white space), below 2^64. InvalidInput "Invalid
// order_id." else.
std::uint64_t parse_order_id(std::string_view text);

// The lowest order price the offer takes: price × (10000 − min(tolerance, 10000)) / 10000, the
// product saturating at 2^128 − 1.
chain::U128 floor_price(chain::U128 price, std::uint32_t tolerance_bps);

struct PreviewTerms {
  chain::U128 price = 0;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;
  std::uint32_t tolerance_bps = 0;
};

// {collateral, est_gas, floor_price, revenue_max, revenue_min}, all decimal text, for a slot of
// `capacity_bytes` over `max_duration` periods of `period_len` seconds. The gas is the endpoint's
// estimate of the post sent from `wallet` to the market with `endpoint` (150000 without a wallet
// or when the estimate fails), times the gas price. NodeError InvalidInput "The number is too
// large." for terms that overflow; the gas price read's Chain error.
runtime::Task<nlohmann::json> offer_preview(const chain::ChainClient& chain, std::optional<chain::Address> wallet,
                                            PreviewTerms terms, std::uint64_t period_len, std::string endpoint);

// {auto_match, capacity_bytes, max_duration, posted_at, price, provider (null when empty),
// tolerance_bps, used_bytes}.
nlohmann::json offer_json(const features::offers::ChainOffer& offer, const std::string& provider,
                          std::uint64_t posted_at, std::uint64_t used_bytes);

}  // namespace vortan::api::host
