// The provider's side of the interface as views over the node: the host state object, the host
// contract rows, the proof alerts, the offer object, and the storage check that the hosting
// commands share. Each reads the host slot only to copy its handles, then works on the copies;
// none changes anything. Safe from any task, beside the proof loop and the commands.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "api/views/alerts.hpp"
#include "app/node_state.hpp"
#include "base/runtime/task.hpp"
#include "base/sentences.hpp"

namespace vortan::app::host {

inline constexpr std::string_view kNoStorageText = sentence::kNoStorage;

// The free bytes of the node's disk that holds the path (0 on none), read afresh.
runtime::Task<std::uint64_t> disk_free_bytes(const NodeState& node, std::filesystem::path path);

// The host-side services; NodeError Coded NotReady "Choose a storage folder first." without them.
runtime::Task<HostHandles> require_storage(NodeState& node);

// The posted offer while it is active on chain, else null; its posting time is the mirror's
// (the current time while the mirror has not seen it yet). Throws NodeError: NotReady as
// require_storage, the storage usage's and the chain's (Locked without a signing wallet).
runtime::Task<nlohmann::json> offer_view(NodeState& node);

// {alerts, blockers, collateral_locked, earned_total, enabled, last_proof, offer, paused,
// speed_reward_total, storage}. `paused` is the reason hosting waits, or null: a node whose wallet
// is locked at start holds its duties paused, and the hosting page must say so and ask for the
// password rather than show hosting as running. Without a storage folder only `enabled` and
// `blockers` are read. Earnings count the payments released to this node's wallet as provider.
// Everything is read from the node's own records and its mirror of the market, the offer as
// OfferService::shown_offer tells it: a window's refreshes cost the chain endpoint nothing once the
// mirror holds the node's own writes (the market's timing is read once per run).
// Throws the NodeError of the first read that fails.
runtime::Task<nlohmann::json> host_state_view(NodeState& node);

// The contract rows (an empty array without a storage folder). The publisher's host-contract
// channel keys them by `order_id` and `slot`. Throws NodeError: the contract records' reads.
runtime::Task<nlohmann::json> host_contracts_view(NodeState& node);

// The current proof alerts with their ids; none without a storage folder. The publisher's
// proof-alert channel keys them by id. Throws NodeError: the alert builder's reads.
runtime::Task<std::vector<api::views::AlertEntry>> proof_alert_entries(NodeState& node);

}  // namespace vortan::app::host
