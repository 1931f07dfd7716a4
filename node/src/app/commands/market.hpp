// The market and wallet figures that the interface's frame, key-figure strip and wallet panel
// show: the chain constants the interface computes with, the node's key figures and the wallet's
// money movements. Each reads only (the chain, the mirror tables, the peer table) and ignores its
// argument. Requires: a started node (its mirror read models and market data). Safe from any
// task; the figures are taken read by read, not from one snapshot.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/runtime/task.hpp"

namespace vortan::app {
struct NodeState;
}

namespace vortan::app::commands {

// {market_address, period_len, retrieval_cooldown, retrieval_deadline, retrieval_refund ("50000"),
// testnet, usdg_address, window_len}; the retrieval deadline and cooldown are the market's step
// timing for step 1, 180 each when that read fails. Throws the chain timing's NodeError.
runtime::Task<nlohmann::json> get_network_params(NodeState& node);

// {active_contracts_provider, active_contracts_renter, active_files, market_price (text or null),
// market_price_source, online, peers, total_compensated, total_earned, total_speed_reward,
// total_spent}. The totals are decimal texts that stop at 2^128 - 1; refunds of cancellations
// bring total_spent down to 0 at the least. Throws NodeError of the market price and the mirror
// reads; an unreachable chain only shows as online false.
runtime::Task<nlohmann::json> get_kpis(NodeState& node);

// The wallet's money movements among its 200 newest events, newest first: [{amount, at,
// counterparty (text or null), kind, token ("USDG"), tx_hash}]. Throws NodeError (Db) of the
// reads.
runtime::Task<nlohmann::json> list_wallet_activity(NodeState& node);

}  // namespace vortan::app::commands
