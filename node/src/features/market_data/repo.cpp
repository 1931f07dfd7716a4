/*
 * Joins match events to their orders in one SQL query, giving the market data service raw prices
 * and sizes to weigh.
 */
#include "features/market_data/repo.hpp"

#include <tuple>

namespace vortan::features::market_data {

std::vector<MatchedSlot> list_matched_since(db::Connection& connection, std::int64_t since) {
  // The inner join drops events without a mirrored order; an order with three matches gives three
  // rows and so counts three times.
  const auto rows = connection.query_all<std::tuple<std::string, std::int64_t>>(
      "SELECT o.price, o.shard_bytes FROM chain_events e JOIN chain_orders o ON o.order_id = e.order_id\n"
      "    WHERE e.name = 'SlotMatched' AND e.ts >= ?",
      since);
  std::vector<MatchedSlot> slots;
  slots.reserve(rows.size());
  for (const auto& [price, shard_bytes] : rows) slots.push_back({price, shard_bytes});
  return slots;
}

}  // namespace vortan::features::market_data
