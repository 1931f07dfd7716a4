// The commands over the owner's placed orders that need the whole node state: the files list and
// the cancellation of an order's unmatched part. Each reads its JSON argument strictly ("Invalid
// request: {}.") before anything else and answers JSON, or throws NodeError. Requires: a started
// node (its mirror). Safe from any task.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/runtime/task.hpp"

namespace vortan::app {
struct NodeState;
}
namespace vortan::features::orders {
class OrderService;
}

namespace vortan::app::commands {

// The node's order service; Storage "The node has no order service." on a node state opened
// without one (the wallet commands' alone).
features::orders::OrderService& order_service(NodeState& node);

// null or {query?} -> the files list, narrowed to names holding the query. Read-only.
runtime::Task<nlohmann::json> list_files(NodeState& node, const nlohmann::json& req);

// {order_id} -> {cancelled_slots, gas_paid, refunded, tx_hash}. The open slots are counted and the
// order's terms read before the cancellation is sent; `refunded` is one slot's price times that
// count. Once the transaction is mined the command succeeds whatever a later read of the mirror
// does (only the staging clean-up's database errors still fail it).
runtime::Task<nlohmann::json> cancel_order(NodeState& node, const nlohmann::json& req);

}  // namespace vortan::app::commands
