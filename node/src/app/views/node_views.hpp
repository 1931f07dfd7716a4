// The interface's views over the node state: the thin entry points that pick the services a view
// needs out of the node and call the view (api/views). Read-only, apart from what the timing cell
// and its settings copy keep. Safe from any task; views may be built concurrently.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/views/chain_timing.hpp"
#include "api/views/files.hpp"
#include "base/runtime/task.hpp"
#include "features/chain_sync/repo.hpp"
#include "features/proofs/types.hpp"

namespace vortan::app {
struct NodeState;
}

namespace vortan::app::views {

// The market's timing through the node's timing cell (api::views::chain_timing).
runtime::Task<api::views::ChainTiming> chain_timing(NodeState& node);

// The node's wallet address as "0x" and 40 lower-case digits, "" without one.
std::string wallet_address_text(const NodeState& node);
// How the chain endpoint met the node's own last request, as the window names it: "answering",
// "refusing" (for its rate), "not_answering", or "unknown" before any came back. Sends nothing.
std::string_view endpoint_state_text(const NodeState& node);
// The node clock's time in whole seconds since 1970.
std::uint64_t clock_now(const NodeState& node);

// The mirrored penalty events ("Slashed") of this node's own slots as provider, newest first (at
// most 1000); none without a wallet or a mirror.
runtime::Task<std::vector<features::chain_sync::ChainEvent>> own_penalty_events(NodeState& node);

// The newest proof record of this node (the highest period), none before the first.
runtime::Task<std::optional<features::proofs::ProofRecord>> last_proof_record(NodeState& node);

// The wallet view of the node's wallet (api::views::wallet_view).
runtime::Task<nlohmann::json> wallet_view(NodeState& node);

// The node's status object (api::views::status_json), read in this order: the wallet, the latest
// block, the next check (the timing, the clock, this wallet's orders in the mirror, the hosted
// shards while a storage folder is installed), the last check while a storage folder is installed
// (api::host::last_check_json over the newest proof record and the misses the market counted
// against this provider), the
// WSL probe, the key state, the settings
// `onboarded` and `hosting.enabled`; the peers and the relays while filling. A failed block read
// shows as offline at block 0; a timing that cannot be had counts as genesis 0 with 1-second
// periods. Throws NodeError of the wallet, key, settings, order, slot and shard reads.
runtime::Task<nlohmann::json> status_view(NodeState& node);

// The files list (api::views::files_view) with the node's timing (genesis 0 and 1-second periods
// when it cannot be had), clock, wallet address and public site. Requires: a started node (its
// order service). Throws NodeError (Db) of the reads.
runtime::Task<nlohmann::json> files_view(NodeState& node, std::optional<std::string> search);
// What each order's files row shows besides its progress (api::views::order_row_facts), on the
// same timing as the files list.
runtime::Task<std::map<std::string, std::string>> order_row_facts(NodeState& node);

// api::views::order_total_cost at the node's period length (1 when the timing cannot be had).
runtime::Task<core::u128> order_total_cost(NodeState& node, std::optional<api::views::OrderSchedule> schedule,
                                           std::string price, std::string per_check, std::int64_t shard_bytes,
                                           std::int64_t duration, std::int64_t slots);

}  // namespace vortan::app::views
