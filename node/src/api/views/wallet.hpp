// The wallet view: which wallet the node uses, its address, the chain and its USDG and ETH
// balances, as the interface shows it. Reads only; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/runtime/wait_list.hpp"

namespace vortan::chain {
class ChainClient;
}
namespace vortan::features::wallet {
class WalletState;
}

namespace vortan::api::views {

// Of the wallet state, with balances and the chain id from the chain client.
// {address, chain_id, eth, kind ("in_node" or "metamask"), usdg}, keys in byte order; a balance
// that cannot be read shows as "0". The no-wallet error with NotReady without a wallet
// (features::wallet::service::no_wallet_error); InvalidInput "Invalid wallet address." for a
// stored address that is not 20 bytes of hexadecimal.
runtime::Task<nlohmann::json> wallet_view(features::wallet::WalletState& wallet, const chain::ChainClient& chain);

}  // namespace vortan::api::views
