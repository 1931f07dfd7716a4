/*
 * Opens a test node, adds the chain sync and order services to it, and seeds the node's database
 * for tests. The seed functions go through the chain sync's own repository functions, while
 * execute_sql runs plain statements. Each writer hands its work to the pool and blocks until it is
 * done, so a test can read the result as soon as the call returns.
 */
#include "support/view_node.hpp"

#include "api/error.hpp"
#include "base/runtime/runtime.hpp"
#include "chain/adapter.hpp"
#include "features/chain_sync/service.hpp"
#include "features/orders/adapters/chain.hpp"
#include "features/orders/adapters/peer.hpp"
#include "features/orders/service.hpp"
#include "support/test_node.hpp"

namespace vortan::test_support {

std::shared_ptr<app::NodeState> open_view_node(const std::filesystem::path& data_dir, config::ChainConfig chain,
                                               std::shared_ptr<const runtime::Clock> clock) {
  auto node = open_test_node(data_dir, std::move(chain), std::move(clock));
  namespace f = features;
  // Set before the order service is made, since that takes node->chain_sync; in the other order it
  // would be given the pointer from before this assignment. The chain settings and clock were
  // moved into open_test_node, so from here on they are read from the node.
  node->chain_sync =
      std::make_shared<f::chain_sync::ChainSyncService>(node->pool, node->clock, node->config.chain.start_block);
  const chain::ChainAdapter adapter{node->chain, node->pool, node->clock};
  node->orders = f::orders::OrderService::make_shared(
      {data_dir / "staging", node->pool, node->chain_sync, node->keys, f::orders::make_orders_chain(adapter),
       node->clock, f::orders::make_shard_sender(nullptr), api::error::user_message});
  return node;
}

void seed_order(const db::Pool& pool, std::uint64_t order_id, const features::chain_sync::OrderTerms& terms,
                std::int64_t placed_at) {
  // The function captures nothing: the pool calls it with a connection and then the values listed
  // after it, so their order must match its parameters.
  runtime::block_on(pool.run(
      [](db::Connection& c, std::uint64_t id, const features::chain_sync::OrderTerms& t, std::int64_t at) {
        features::chain_sync::upsert_order(c, id, t, at);
      },
      order_id, terms, placed_at));
}

void seed_slot(const db::Pool& pool, const features::chain_sync::SlotState& slot) {
  runtime::block_on(pool.run(
      [](db::Connection& c, const features::chain_sync::SlotState& s) { features::chain_sync::upsert_slot(c, s); },
      slot));
}

void seed_order_slots(const db::Pool& pool, std::uint64_t order_id, const features::chain_sync::OrderTerms& terms,
                      const std::vector<std::pair<std::uint8_t, std::uint64_t>>& slots) {
  // No time is passed, so the order gets seed_order's default placing time.
  seed_order(pool, order_id, terms);
  // The position in the list is the slot number: the pairs (1, 10) and (2, 12) give slot 0 status
  // 1 and first period 10, and slot 1 status 2 and first period 12. An empty list writes the order
  // alone.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // A fresh slot each round; fields not set below keep SlotState's defaults, and a test that
    // needs other values calls seed_slot itself.
    features::chain_sync::SlotState slot;
    slot.order_id = order_id;
    slot.slot = static_cast<std::uint32_t>(i);
    slot.root = "0x01";
    slot.leaf_count = 128;
    slot.status = slots[i].first;
    slot.collateral = "0";
    slot.first_period = slots[i].second;
    seed_slot(pool, slot);
  }
}

void seed_event(const db::Pool& pool, const features::chain_sync::NewChainEvent& event) {
  runtime::block_on(pool.run(
      [](db::Connection& c, const features::chain_sync::NewChainEvent& e) { features::chain_sync::insert_event(c, e); },
      event));
}

void execute_sql(const db::Pool& pool, const std::string& sql) {
  // The text runs as it stands with no parameters bound, so values have to be written into the
  // statement.
  runtime::block_on(pool.run([](db::Connection& c, const std::string& statement) { c.execute(statement); }, sql));
}

}  // namespace vortan::test_support
