// The wallet view: which wallet the node uses, its address, the chain and its USDG and ETH
// balances, as the interface shows it. Reads only; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "app/node_state.hpp"

namespace vortan::api::views {

// {address, chain_id, eth, kind ("in_node" or "metamask"), usdg}, keys in byte order; a balance
// that cannot be read shows as "0". NotReady "No wallet yet: create, import or connect one
// first." without a wallet; InvalidInput "Invalid wallet address." for a stored address that is
// not 20 bytes of hexadecimal.
runtime::Task<nlohmann::json> wallet_view(app::NodeState& node);

}  // namespace vortan::api::views
