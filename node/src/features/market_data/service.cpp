/*
 * Computes a reference price, an order book and a price history from mirrored chain data on each
 * call, storing nothing. Prices travel as decimal text and are parsed by read_price wherever they
 * are compared or averaged. market_price prefers the matches of the last day and falls back to the
 * lowest auto-match offer; order_book calls it last to complete its answer.
 */
#include "features/market_data/service.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "features/market_data/repo.hpp"

namespace vortan::features::market_data {
namespace {

using runtime::Task;

constexpr std::int64_t kDaySeconds = 86'400;
const U128 kMaxU128 = ~U128(0);

// Tested by subtraction, because the sum itself might not fit. With a limit of 255, 200 + 100 is
// caught since 200 > 155, and gives 255.
U128 saturating_add(const U128& a, const U128& b) { return a > kMaxU128 - b ? kMaxU128 : a + b; }
// The test for 0 comes first because the limit is divided by b.
U128 saturating_mul(const U128& a, const U128& b) { return b != 0 && a > kMaxU128 / b ? kMaxU128 : a * b; }

}  // namespace

// Text that is not a plain decimal number, such as "", "-3" or "1.5", gives 0, as does a number
// too large for 128 bits; "+12" gives 12.
U128 read_price(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  U128 value = 0;
  for (const char c : text) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Asks whether value * 10 + digit would still fit. With a limit of 255 and value 25, digit 5
    // passes (250 / 10 = 25) and digit 6 does not (249 / 10 = 24).
    if (value > (kMaxU128 - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

MarketDataService::MarketDataService(db::Pool pool, std::shared_ptr<const chain_sync::ChainSyncService> chain_sync,
                                     std::shared_ptr<const runtime::Clock> clock)
    : pool_(std::move(pool)), chain_sync_(std::move(chain_sync)), clock_(std::move(clock)) {}

Task<MarketPrice> MarketDataService::market_price() const {
  constexpr auto kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Clamped before the cast so that now is never negative, and taking a day off it cannot
  // overflow.
  const auto now = static_cast<std::int64_t>(std::min(clock_->now(), kMaxI64));
  const auto matched =
      co_await pool_.run([](db::Connection& c, std::int64_t since) { return list_matched_since(c, since); },
                         now - kDaySeconds);
  U128 sum = 0;
  U128 weight = 0;
  for (const auto& slot : matched) {
    // A negative size counts as 0, since as an unsigned number it would become a huge weight.
    const U128 size = slot.shard_bytes > 0 ? U128(slot.shard_bytes) : U128(0);
    sum = saturating_add(sum, saturating_mul(read_price(slot.price), size));
    weight = saturating_add(weight, size);
  }
  // The average is weighted by size and rounded down: 100 bytes at 10 and 300 bytes at 20 give
  // 7000 / 400 = 17. A weight of 0 goes on to the offers, which also avoids dividing by zero.
  if (weight != 0) co_return MarketPrice{sum / weight, "matched_24h"};

  std::optional<U128> lowest;
  for (const auto& offer : co_await chain_sync_->list_active_offers()) {
    if (!offer.auto_match) continue;
    const auto price = read_price(offer.price);
    if (!lowest || price < *lowest) lowest = price;
  }
  if (lowest) co_return MarketPrice{lowest, "lowest_offer"};
  co_return MarketPrice{std::nullopt, "none"};
}

Task<OrderBook> MarketDataService::order_book() const {
  OrderBook book;
  for (const auto& offer : co_await chain_sync_->list_active_offers()) {
    if (!offer.auto_match) continue;
    book.offers.push_back(
        {offer.provider, offer.price, offer.capacity_bytes, offer.max_duration, offer.tolerance_bps, offer.posted_at});
  }
  std::stable_sort(book.offers.begin(), book.offers.end(), [](const BookOffer& a, const BookOffer& b) {
    // Compared as numbers, because as text "10" would sort before "9". Equal prices put the
    // earlier offer first.
    const auto pa = read_price(a.price);
    const auto pb = read_price(b.price);
    return pa != pb ? pa < pb : a.posted_at < b.posted_at;
  });

  for (const auto& order : co_await chain_sync_->list_orders()) {
    const auto slots = co_await chain_sync_->list_slots(static_cast<std::uint64_t>(std::max<std::int64_t>(order.order_id, 0)));
    // Status 0 is what counts as open here; an order with no such slot is left out of the book.
    const auto open = std::count_if(slots.begin(), slots.end(), [](const auto& slot) { return slot.status == 0; });
    if (open == 0) continue;
    book.open_orders.push_back(
        {order.order_id, order.owner, order.price, order.shard_bytes, order.duration, static_cast<std::int64_t>(open)});
  }
  // Highest price first, the reverse of the offers. The stable sort keeps orders of equal price as
  // list_orders gave them.
  std::stable_sort(book.open_orders.begin(), book.open_orders.end(), [](const OpenOrder& a, const OpenOrder& b) {
    return read_price(a.price) > read_price(b.price);
  });

  const auto price = co_await market_price();
  if (price.price) book.market_price = price.price->str();
  book.market_price_source = price.source;
  co_return book;
}

Task<std::vector<PricePoint>> MarketDataService::price_history() const {
  auto events = co_await chain_sync_->list_events(std::string("SlotMatched"), std::nullopt, 0,
                                                   std::numeric_limits<std::int64_t>::max());
  std::reverse(events.begin(), events.end());
  // Each order's price, or none for an order that is not mirrored; read once per call.
  std::map<std::int64_t, std::optional<std::string>> prices;
  std::vector<PricePoint> points;
  for (const auto& event : events) {
    if (!event.order_id) continue;
    const auto id = *event.order_id < 1 ? 0 : *event.order_id;
    auto known = prices.find(id);
    // Three events of one order cost one get_order call and still give three points.
    if (known == prices.end()) {
      const auto order = co_await chain_sync_->get_order(static_cast<std::uint64_t>(id));
      known = prices.emplace(id, order ? std::optional<std::string>(order->price) : std::nullopt).first;
    }
    if (known->second) points.push_back({*known->second, event.ts});
  }
  co_return points;
}

}  // namespace vortan::features::market_data
