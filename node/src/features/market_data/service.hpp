// Market data: the figures about the market as a whole, computed from the mirror tables alone: a
// reference price with its source, the order book (offers that match automatically, orders with
// open slots) and the price history of matched slots. Keeps nothing between calls; safe to use
// from several tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/clock.hpp"
#include "chain/types.hpp"
#include "features/chain_sync/service.hpp"
#include "store/db/pool.hpp"

namespace vortan::features::market_data {

using chain::U128;

// A price text read for comparing and averaging: an optional "+" and decimal digits, else 0; a
// value above 2^128 - 1 is 0 too.
U128 read_price(std::string_view text);

struct MarketPrice {
  std::optional<U128> price;
  std::string source;  // "matched_24h", "lowest_offer" or "none"

  friend bool operator==(const MarketPrice&, const MarketPrice&) = default;
};

struct BookOffer {
  std::string provider;
  std::string price;
  std::int64_t capacity_bytes = 0;
  std::int64_t max_duration = 0;
  std::int64_t tolerance_bps = 0;
  std::int64_t posted_at = 0;

  friend bool operator==(const BookOffer&, const BookOffer&) = default;
};

struct OpenOrder {
  std::int64_t order_id = 0;
  std::string owner;
  std::string price;
  std::int64_t shard_bytes = 0;
  std::int64_t duration = 0;
  std::int64_t open_slots = 0;  // slots in status 0

  friend bool operator==(const OpenOrder&, const OpenOrder&) = default;
};

struct OrderBook {
  std::vector<BookOffer> offers;       // cheapest first, then the longest standing
  std::vector<OpenOrder> open_orders;  // highest price first, then the newest order
  std::optional<std::string> market_price;
  std::string market_price_source;
};

struct PricePoint {
  std::string price;
  std::int64_t at = 0;

  friend bool operator==(const PricePoint&, const PricePoint&) = default;
};

class MarketDataService {
 public:
  MarketDataService(db::Pool pool, std::shared_ptr<const chain_sync::ChainSyncService> chain_sync,
                    std::shared_ptr<const runtime::Clock> clock);

  // The last day's matched prices weighted by shard size; else the cheapest active offer that
  // matches automatically; else none. Throws NodeError (kind Db).
  runtime::Task<MarketPrice> market_price() const;
  runtime::Task<OrderBook> order_book() const;
  // A point per matched slot whose order is mirrored, oldest first.
  runtime::Task<std::vector<PricePoint>> price_history() const;

 private:
  db::Pool pool_;
  std::shared_ptr<const chain_sync::ChainSyncService> chain_sync_;
  std::shared_ptr<const runtime::Clock> clock_;
};

}  // namespace vortan::features::market_data
