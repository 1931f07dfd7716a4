/*
 * Turns two JSON requests into service calls: an order's price question and the opening of a web
 * link. The price path runs in a fixed order (strict read, slippage check, quote, fee estimate),
 * and the first step that throws ends the command. The link path checks the scheme, then hands the
 * opener to runtime::run_blocking and carries its failure back as text.
 */
#include "api/commands/market.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "api/commands/request.hpp"
#include "api/commands/uploads.hpp"
#include "api/views/records.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "features/metamask_bridge/ports.hpp"
#include "features/orders/pricing.hpp"
#include "features/orders/service.hpp"

namespace vortan::api::commands {
namespace {

namespace pricing = features::orders::pricing;

struct QuoteOrderReq {
  std::uint64_t shard_bytes = 0;
  std::uint32_t k = 0;
  std::uint64_t duration = 0;
  pricing::PricingRequest pricing;
};

struct OpenUrlReq {
  std::string url;
};

// The quote tags its price object by "mode", while place_order_file tags its own by "kind"; the
// variants and their fields are the same.
pricing::PricingRequest read_quote_price(json::Cursor& cursor) {
  return read_tagged_price(cursor, "internally tagged enum PricingReq", "mode");
}

}  // namespace

runtime::Task<nlohmann::json> quote_order(const features::orders::OrderService& orders, const nlohmann::json& req) {
  const auto request = read_request<QuoteOrderReq>(
      req, "struct R", json::required("shard_bytes", &QuoteOrderReq::shard_bytes),
      json::required("k", &QuoteOrderReq::k), json::required("duration", &QuoteOrderReq::duration),
      json::required("pricing", &QuoteOrderReq::pricing, &read_quote_price));
  // A refused margin ends the command here, before the order service is asked for anything.
  const auto choice = pricing::check_slippage(request.pricing);
  const auto quote = co_await orders.quote(choice, request.shard_bytes, request.duration, request.k);
  // The quote is never answered without its fee: a failed estimate fails the command.
  const std::string fee = co_await orders.estimate_order_fee(quote);
  nlohmann::json answer = views::order_quote_json(quote);
  answer["est_gas"] = fee;
  co_return answer;
}

runtime::Task<nlohmann::json> open_url(const features::metamask_bridge::BrowserOpener& browser,
                                       const nlohmann::json& req) {
  const auto request = read_request<OpenUrlReq>(req, "struct R", json::required("url", &OpenUrlReq::url));
  // Only a secure web page may be opened: what the opener starts for any other scheme (a file, a
  // program's own handler) is not for a command's argument to choose.
  if (!request.url.starts_with("https://")) throw NodeError::invalid_input(std::string(kOnlyHttpsText));
  const std::string url = request.url;
  // The closure owns a copy of the url but holds browser by reference, so the opener must outlive
  // the blocking call. A NodeError becomes its text; nullopt means that open returned normally.
  auto opening = [&browser, url]() -> std::optional<std::string> {
    try {
      browser.open(url);
      return std::nullopt;
    } catch (const NodeError& error) {
      return error.text();
    }
  };
  // The kind of the opener's error is dropped: the caller sees Storage whatever NodeError was
  // thrown.
  if (auto failure = co_await runtime::run_blocking(std::move(opening))) throw NodeError::storage(std::move(*failure));
  co_return nullptr;
}

}  // namespace vortan::api::commands
