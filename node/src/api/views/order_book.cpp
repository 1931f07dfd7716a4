/*
 * Builds the order book answer from three sources: the market's book, the mirror's match events
 * and the mirror's order records. The book is read first, then the matched bytes of the past day
 * are summed, then the open orders are completed one at a time with fields the book does not
 * supply. These are separate awaited reads, so the parts can reflect slightly different moments. A
 * read that throws ends the whole answer, since nothing here catches.
 */
#include "api/views/order_book.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "api/views/records.hpp"
#include "api/views/values.hpp"
#include "features/chain_sync/service.hpp"
#include "features/market_data/service.hpp"
#include "vortan/core/arithmetic.hpp"

namespace vortan::api::views {
namespace {

using nlohmann::json;
using runtime::Task;

constexpr std::int64_t kDaySeconds = 86'400;
constexpr std::int64_t kMatchesCounted = 10'000;

// Clamps at 2^63 - 1 before the cast, so that a huge unsigned time cannot turn into a negative
// one.
std::int64_t signed_seconds(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// The shard bytes of the orders matched since `since`, summed without wrapping.
Task<std::uint64_t> matched_bytes_since(const features::chain_sync::ChainSyncService& mirror, std::int64_t since) {
  std::optional<std::string> name = "SlotMatched";
  // The cap bounds the work below, since a counted match costs one more read of the mirror.
  const auto matches = co_await mirror.list_events(std::move(name), std::nullopt, since, kMatchesCounted);
  std::uint64_t total = 0;
  for (const auto& match : matches) {
    // Ids below 1 are dropped before the cast, which would turn -1 into 2^64 - 1.
    if (!match.order_id || *match.order_id < 1) continue;
    const auto order = co_await mirror.get_order(static_cast<std::uint64_t>(*match.order_id));
    // The sum is per match, not per order: three matches of one order with 100 shard bytes add
    // 300.
    if (order && order->shard_bytes > 0)
      total = core::saturating_add(total, static_cast<std::uint64_t>(order->shard_bytes));
  }
  co_return total;
}

}  // namespace

// The task keeps references to its arguments across suspensions, so the market, mirror and clock
// must outlive it.
Task<json> order_book(const features::market_data::MarketDataService& market,
                      const features::chain_sync::ChainSyncService& mirror, const runtime::Clock& clock) {
  const auto book = co_await market.order_book();
  const std::int64_t now = signed_seconds(clock_now(clock));
  // The window's start stops at 0: with a clock at 50,000 the difference is -36,400 and the search
  // begins at 0.
  const std::uint64_t matched = co_await matched_bytes_since(mirror, std::max<std::int64_t>(now - kDaySeconds, 0));

  json open_orders = json::array();
  for (const auto& open : book.open_orders) {
    // A negative id is looked up as 0, while the row still shows the id as the book gave it. The
    // lookup fills just total_slots and placed_at; the other fields come from the book.
    const auto order = co_await mirror.get_order(static_cast<std::uint64_t>(std::max<std::int64_t>(open.order_id, 0)));
    open_orders.push_back(json{{"order_id", std::to_string(open.order_id)},
                               {"owner", open.owner},
                               {"price", open.price},
                               {"duration", open.duration},
                               {"shard_bytes", open.shard_bytes},
                               {"open_slots", open.open_slots},
                               {"total_slots", order ? order->n : 0},
                               {"placed_at", order ? order->placed_at : 0}});
  }
  json market_price = nullptr;
  if (book.market_price) market_price = *book.market_price;
  // The clock is read again here, after the awaits, so updated_at can be later than the time the
  // day's window was measured from.
  co_return json{{"offers", offer_json(book.offers)},
                 {"open_orders", std::move(open_orders)},
                 {"market_price", std::move(market_price)},
                 {"market_price_source", book.market_price_source},
                 {"matched_bytes_24h", matched},
                 {"updated_at", clock_now(clock)}};
}

}  // namespace vortan::api::views
