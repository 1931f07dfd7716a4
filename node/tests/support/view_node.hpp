// A test node for the views: the wallet-command node state with the mirror's read models and the
// order service added (the parts of a full start that the views read), and writers that seed the
// mirror tables and the upload queue the way the chain sync and the queue write them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/node_state.hpp"
#include "features/chain_sync/repo.hpp"

namespace vortan::test_support {

// open_test_node, then the chain sync's read models and the order service (no peer endpoint:
// nothing is sent).
std::shared_ptr<app::NodeState> open_view_node(const std::filesystem::path& data_dir, config::ChainConfig chain,
                                               std::shared_ptr<const runtime::Clock> clock);

// An order of the mirror with its terms; placed at `placed_at`.
void seed_order(const db::Pool& pool, std::uint64_t order_id, const features::chain_sync::OrderTerms& terms,
                std::int64_t placed_at = 1'700'000'000);
// A slot as the chain sync writes it (its first, last-proof and last-miss periods as given).
void seed_slot(const db::Pool& pool, const features::chain_sync::SlotState& slot);
// An order with one slot per (status, first period) pair, in slot order (root "0x01", 128 leaves,
// collateral "0").
void seed_order_slots(const db::Pool& pool, std::uint64_t order_id, const features::chain_sync::OrderTerms& terms,
                      const std::vector<std::pair<std::uint8_t, std::uint64_t>>& slots);
void seed_event(const db::Pool& pool, const features::chain_sync::NewChainEvent& event);
// Any statement on the node's database, for the values the writers above never store (NULL
// periods, negative numbers).
void execute_sql(const db::Pool& pool, const std::string& sql);

}  // namespace vortan::test_support
