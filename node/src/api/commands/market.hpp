// The renter's price question and the link opener: quote_order prices an order at a typed price or
// at the market price plus a margin, with the network fee of placing it; open_url hands a secure
// web link to the default browser. Each reads the command's JSON argument `req` strictly and
// answers JSON or throws NodeError. Safe from any task.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "base/runtime/task.hpp"
#include "base/sentences.hpp"

namespace vortan::features::orders {
class OrderService;
}
namespace vortan::features::metamask_bridge {
class BrowserOpener;
}

namespace vortan::api::commands {

inline constexpr std::string_view kOnlyHttpsText = sentence::kOnlyHttps;

// `req` {shard_bytes, k, duration, pricing: {"mode": "manual", price} | {"mode": "market",
// slippage_bps}}: the quote (api::views::order_quote_json) with `est_gas`, the fee in wei. Throws
// InvalidInput for the request, the slippage or the price, then the quote's and the fee
// estimate's errors unchanged.
runtime::Task<nlohmann::json> quote_order(const features::orders::OrderService& orders, const nlohmann::json& req);

// `req` {url}: a url that begins with "https://" (exactly so) goes to the browser unchanged and
// the answer is null, once the opener has reported. Throws InvalidInput kOnlyHttpsText for any
// other url, before anything is started; Storage with the opener's text when it cannot start.
runtime::Task<nlohmann::json> open_url(const features::metamask_bridge::BrowserOpener& browser,
                                       const nlohmann::json& req);

}  // namespace vortan::api::commands
