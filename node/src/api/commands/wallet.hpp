// The commands through which the interface makes, restores and opens the node's wallet, creates
// or imports a MetaMask user's files phrase, confirms the backup words and ends the onboarding.
// Each takes the command's JSON argument `req`, reads it strictly ("Invalid request: {}.") and
// answers a JSON view or throws NodeError. None is read-only: the caller counts the node as
// changed after a success. They work on the wallet state and the keys service; the commands that
// answer the wallet view read its balances through the chain client.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/runtime/wait_list.hpp"

namespace vortan::chain {
class ChainClient;
}
namespace vortan::db {
class Pool;
}
namespace vortan::features::keys {
class KeysService;
}
namespace vortan::features::wallet {
class WalletState;
}

namespace vortan::api::commands {

// {password, replace} -> {address, recovery_phrase, confirm_indices}
runtime::Task<nlohmann::json> create_wallet(features::wallet::WalletState& wallet, features::keys::KeysService& keys, const nlohmann::json& req);
// {recovery_phrase?, private_key?, password} -> the wallet view
runtime::Task<nlohmann::json> import_wallet(features::wallet::WalletState& wallet, features::keys::KeysService& keys, const chain::ChainClient& chain,
                                            const nlohmann::json& req);
// {password} -> the wallet view
runtime::Task<nlohmann::json> unlock_wallet(features::wallet::WalletState& wallet, features::keys::KeysService& keys, const chain::ChainClient& chain,
                                            const nlohmann::json& req);
// No argument. Checks the wallet, the root key and the backup, then stores `onboarded`; the
// caller answers the status view.
runtime::Task<void> finish_onboarding(features::wallet::WalletState& wallet, features::keys::KeysService& keys, const db::Pool& pool);
// {password, replace} -> {recovery_phrase, confirm_indices}
runtime::Task<nlohmann::json> create_files_key(features::keys::KeysService& keys, const nlohmann::json& req);
// {recovery_phrase, password} -> {ok: true}
runtime::Task<nlohmann::json> import_files_key(features::keys::KeysService& keys, const nlohmann::json& req);
// {words} -> {ok}
runtime::Task<nlohmann::json> confirm_backup(features::keys::KeysService& keys, const nlohmann::json& req);

}  // namespace vortan::api::commands
