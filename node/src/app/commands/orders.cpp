#include "app/commands/orders.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "api/commands/tokens.hpp"
#include "api/commands/uploads.hpp"
#include "app/node_state.hpp"
#include "app/views/node_views.hpp"
#include "base/error.hpp"
#include "base/units.hpp"
#include "features/chain_sync/service.hpp"
#include "features/orders/service.hpp"

namespace vortan::app::commands {
namespace {

using features::chain_sync::ChainOrder;

// The order's terms for pricing the refund after its cancellation was mined: a failed read no
// longer fails the command, it only leaves the refund unknown.
runtime::Task<std::optional<ChainOrder>> read_after_cancel(const NodeState& node, std::uint64_t order_id) {
  try {
    co_return co_await node.chain_sync->get_order(order_id);
  } catch (const NodeError&) {
    co_return std::nullopt;
  }
}

}  // namespace

features::orders::OrderService& order_service(NodeState& node) {
  if (!node.orders) throw NodeError::storage("The node has no order service.");
  return *node.orders;
}

runtime::Task<nlohmann::json> list_files(NodeState& node, const nlohmann::json& req) {
  auto query = api::commands::read_files_query(req);
  order_service(node);
  co_return co_await views::files_view(node, std::move(query));
}

runtime::Task<nlohmann::json> cancel_order(NodeState& node, const nlohmann::json& req) {
  const std::uint64_t order_id = api::commands::read_order_id(req);
  auto& orders = order_service(node);
  // The slots the contract refunds are those open when it takes the call; the mirror as it stood
  // before the send is the node's best knowledge of them and of the order's terms. The order first:
  // the mirror writes an order together with its slots, so an order found has them all.
  auto terms = co_await node.chain_sync->get_order(order_id);
  const auto slots = co_await node.chain_sync->list_slots(order_id);
  const auto open_slots = static_cast<std::int64_t>(
      std::count_if(slots.begin(), slots.end(), [](const auto& slot) { return slot.status == 0; }));

  std::string tx_hash = co_await orders.cancel_order(order_id);
  nlohmann::json answer = co_await api::commands::tx_outcome(std::move(tx_hash), node.chain);
  if (!terms) terms = co_await read_after_cancel(node, order_id);
  core::u128 refunded = 0;
  if (terms) {
    // Named before the await: GCC 12 mishandles temporaries in a co_await's arguments.
    std::optional<api::views::OrderSchedule> schedule = api::views::OrderSchedule{terms->step, terms->checks};
    std::string price = terms->price;
    std::string per_check = terms->per_check;
    refunded = co_await views::order_total_cost(node, std::move(schedule), std::move(price), std::move(per_check),
                                                terms->shard_bytes, terms->duration, open_slots);
  }
  answer["cancelled_slots"] = open_slots;
  answer["refunded"] = units::u128_text(refunded);
  co_return answer;
}

}  // namespace vortan::app::commands
