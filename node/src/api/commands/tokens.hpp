// The commands that move ETH or USDG out of the node's wallet and price doing so, the test faucet
// that mints USDG to it, and the outcome
// object that commands answer after a transaction. Each takes the command's JSON argument `req`
// ({token, to, amount}, USDG being the chain settings' token), reads it strictly and answers JSON or throws NodeError.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "base/runtime/wait_list.hpp"

namespace vortan::chain {
class ChainClient;
}
namespace vortan::features::wallet {
class WalletState;
}

namespace vortan::api::commands {

// {gas}: the network fee in wei, from the endpoint's gas estimate (the transfer's fixed gas when
// there is none) times the gas price. Read-only.
runtime::Task<nlohmann::json> estimate_send(features::wallet::WalletState& wallet, const chain::ChainClient& chain,
                                           const nlohmann::json& req);
// Signs and sends through the wallet sender and waits for the receipt; answers the outcome.
runtime::Task<nlohmann::json> send_token(const chain::ChainClient& chain, const nlohmann::json& req);
// {amount}: mints that many USDG micro-units to the wallet's own address through the configured
// token (a test token accepts it; another refuses on chain) and waits for the receipt; answers
// the outcome. The no-wallet error (Locked) comes before the amount is looked at.
runtime::Task<nlohmann::json> faucet_usdg(features::wallet::WalletState& wallet, const chain::ChainClient& chain,
                                         const nlohmann::json& req);
// {gas_paid, tx_hash}: the fee the mined transaction cost ("0" when it cannot be read) and the
// hash text unchanged. Never fails.
runtime::Task<nlohmann::json> tx_outcome(std::string hash_text, const chain::ChainClient& chain);

}  // namespace vortan::api::commands
