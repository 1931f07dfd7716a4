// The commands through which the interface makes, restores and opens the node's wallet, creates
// or imports a MetaMask user's files phrase, confirms the backup words and ends the onboarding.
// Each reads the command's JSON argument `req` strictly ("Invalid request: {}."), runs the keys
// service's flow of the same name (features/keys/service.hpp, where the rules are) and answers a
// JSON view, or throws NodeError. None is read-only: the caller counts the node as changed after a
// success. The commands that answer the wallet view read its balances through the chain client.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/runtime/wait_list.hpp"

namespace vortan::chain {
class ChainClient;
}
namespace vortan::features::keys {
class KeysService;
}

namespace vortan::api::commands {

// {password, replace} -> {address, recovery_phrase, confirm_indices}
runtime::Task<nlohmann::json> create_wallet(features::keys::KeysService& keys, const nlohmann::json& req);
// {recovery_phrase?, private_key?, password} -> the wallet view
runtime::Task<nlohmann::json> import_wallet(features::keys::KeysService& keys, const chain::ChainClient& chain,
                                            const nlohmann::json& req);
// {password} -> the wallet view
runtime::Task<nlohmann::json> unlock_wallet(features::keys::KeysService& keys, const chain::ChainClient& chain,
                                            const nlohmann::json& req);
// No argument. Stores `onboarded` once the wallet, the root key and the backup are ready; the
// caller answers the status view.
runtime::Task<void> finish_onboarding(features::keys::KeysService& keys);
// {password, replace} -> {recovery_phrase, confirm_indices}
runtime::Task<nlohmann::json> create_files_key(features::keys::KeysService& keys, const nlohmann::json& req);
// {recovery_phrase, password} -> {ok: true}
runtime::Task<nlohmann::json> import_files_key(features::keys::KeysService& keys, const nlohmann::json& req);
// {words} -> {ok}
runtime::Task<nlohmann::json> confirm_backup(features::keys::KeysService& keys, const nlohmann::json& req);

}  // namespace vortan::api::commands
