// What the storage orders need from the chain: the market contract and the USDG token, read and
// priced for a placement. Implementations are safe to call from several tasks at once and keep no
// state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/runtime/task.hpp"
#include "chain/types.hpp"

namespace vortan::features::orders {

// One order as the market's place-order call takes it.
struct PlaceOrderParams {
  chain::U128 price = 0;
  std::uint64_t duration = 0;  // periods
  std::uint64_t shard_bytes = 0;
  std::uint32_t k = 0;
  std::vector<chain::Hash> roots;  // one per slot: n of them
  std::vector<std::uint64_t> leaf_counts;
  std::vector<std::uint8_t> manifest;
};

struct PlacementEstimate {
  std::uint64_t placement_gas = 0;  // the place-order transaction alone
  chain::U128 fee = 0;              // wei: the whole placement, a needed approval included
};

class OrdersChain {
 public:
  virtual ~OrdersChain() = default;

  // The market's period length in seconds; Chain with the failure's text.
  virtual runtime::Task<std::uint64_t> period_len() const = 0;
  // The wallet sender's address, "0x" and 40 lower-case hex digits; Locked "No wallet to sign the
  // transaction: create, import or connect one first." without a sender.
  virtual runtime::Task<std::string> owner_address() const = 0;
  // The network fee of placing the order and, when the allowance does not cover `amount`, of the
  // approval before it. Sends nothing; Chain only when the gas price cannot be read.
  virtual runtime::Task<PlacementEstimate> estimate_placement(const PlaceOrderParams& order,
                                                              chain::U128 amount) const = 0;
};

}  // namespace vortan::features::orders
