// The hosting commands by name: the storage folder, the disk list, the offer, the hosting switch,
// the contract list, the host state and the collateral withdrawal. The node's command table hands
// every name it does not know to `handle`. Commands may run at once; the storage folder's choice
// and removal take turns, and so do collateral withdrawals. Safe from any task.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "app/node_state.hpp"
#include "base/runtime/task.hpp"

namespace vortan::app::host {

// The name of the folder that a chosen location gets for the shards.
inline constexpr std::string_view kStorageFolderName = "vortan-storage";

// Runs the hosting command of that name (compared exactly) with `req`, which is read into the
// command's record before anything else happens. Throws the command's NodeError; NotFound
// "Unknown command: {name}." for a name that is no hosting command. The node and `req` must
// outlive the returned task.
runtime::Task<nlohmann::json> handle(NodeState& node, std::string name, const nlohmann::json& req);

// A hosting command's name and the keys its argument record reads, blank-separated in the
// record's order (empty for a command that never reads `req`).
struct CommandKeys {
  std::string_view name;
  std::string_view keys;
};
std::vector<CommandKeys> command_keys();

}  // namespace vortan::app::host
