// The node's commands called over a test node's state through the node's own command table (by
// name, with an event sink that takes nothing): any command, and the wallet and token ones by name.
#pragma once

#include <nlohmann/json.hpp>

#include "app/node_state.hpp"

namespace vortan::test_support::on_node {

// Any command by name, through the same table.
runtime::Task<nlohmann::json> command(app::NodeState& node, std::string_view name, const nlohmann::json& req);

runtime::Task<nlohmann::json> create_wallet(app::NodeState& node, const nlohmann::json& req);
runtime::Task<nlohmann::json> import_wallet(app::NodeState& node, const nlohmann::json& req);
runtime::Task<nlohmann::json> unlock_wallet(app::NodeState& node, const nlohmann::json& req);
// Answers the status view.
runtime::Task<nlohmann::json> finish_onboarding(app::NodeState& node);
runtime::Task<nlohmann::json> create_files_key(app::NodeState& node, const nlohmann::json& req);
runtime::Task<nlohmann::json> import_files_key(app::NodeState& node, const nlohmann::json& req);
runtime::Task<nlohmann::json> confirm_backup(app::NodeState& node, const nlohmann::json& req);
runtime::Task<nlohmann::json> estimate_send(app::NodeState& node, const nlohmann::json& req);
runtime::Task<nlohmann::json> send_token(app::NodeState& node, const nlohmann::json& req);

}  // namespace vortan::test_support::on_node
