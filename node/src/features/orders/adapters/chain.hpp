// The orders chain port over the node's chain adapter: reads through the JSON-RPC provider, the
// placement and the allowance straight through the wallet sender (the order service keeps the
// placement's hash itself), the cancel through the outbox-backed write (kind "cancel_order").
// Shared; immutable; takes no lock.
#pragma once

#include <memory>
#include <optional>

#include "chain/adapter.hpp"
#include "features/orders/ports.hpp"

namespace vortan::features::orders {

std::shared_ptr<const OrdersChain> make_orders_chain(chain::ChainAdapter adapter);

// The place-order call data: price widened to 256 bits, then the sizes, roots, leaf counts and
// manifest in the market's argument order.
chain::MarketCall place_order_call(const PlaceOrderParams& order);

// The order id of the first log in receipt order that the market emitted as OrderPlaced (three
// topics, the event's topic 0, data that decodes as the event's tuple); logs of any other contract
// and logs that do not decode are skipped. None when no log qualifies.
std::optional<std::uint64_t> placed_order_id(const chain::Receipt& receipt, const chain::Address& market);

}  // namespace vortan::features::orders
