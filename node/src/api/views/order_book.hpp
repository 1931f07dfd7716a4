// The order book as the renting page shows it: the market's offers that match automatically
// (cheapest first), the orders with slots still waiting for a provider (dearest first), the
// reference price, the shard bytes matched in the last day and the time of the answer. Reads
// only the mirror; safe from any task.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/runtime/task.hpp"

namespace vortan::runtime {
class Clock;
}
namespace vortan::features::chain_sync {
class ChainSyncService;
}
namespace vortan::features::market_data {
class MarketDataService;
}

namespace vortan::api::views {

// {market_price (text or null), market_price_source, matched_bytes_24h, offers, open_orders,
// updated_at}: the market's book, then the shard bytes of the orders of the last 10,000 slot
// matches of the past 86,400 s (a match whose order is not mirrored adds nothing), then each open
// order {duration, open_slots, order_id (text), owner, placed_at, price, shard_bytes,
// total_slots} with its placed_at and n read again (0 and 0 once the order has left the mirror).
// Throws NodeError (Db) of the first read that fails.
runtime::Task<nlohmann::json> order_book(const features::market_data::MarketDataService& market,
                                         const features::chain_sync::ChainSyncService& mirror,
                                         const runtime::Clock& clock);

}  // namespace vortan::api::views
