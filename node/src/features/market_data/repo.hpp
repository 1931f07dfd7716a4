// The one statement of market data that the mirror's read models do not give: the price and shard
// size of the order of every slot matched since a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/db/connection.hpp"

namespace vortan::features::market_data {

struct MatchedSlot {
  std::string price;
  std::int64_t shard_bytes = 0;
};

// One row per SlotMatched event at or after `since` whose order is mirrored.
std::vector<MatchedSlot> list_matched_since(db::Connection& connection, std::int64_t since);

}  // namespace vortan::features::market_data
