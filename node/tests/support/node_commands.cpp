#include "support/node_commands.hpp"

#include "api/commands/tokens.hpp"
#include "api/commands/wallet.hpp"

namespace vortan::test_support::on_node {

namespace commands = api::commands;

runtime::Task<nlohmann::json> create_wallet(app::NodeState& node, const nlohmann::json& req) {
  return commands::create_wallet(*node.keys, req);
}
runtime::Task<nlohmann::json> import_wallet(app::NodeState& node, const nlohmann::json& req) {
  return commands::import_wallet(*node.keys, node.chain, req);
}
runtime::Task<nlohmann::json> unlock_wallet(app::NodeState& node, const nlohmann::json& req) {
  return commands::unlock_wallet(*node.keys, node.chain, req);
}
runtime::Task<void> finish_onboarding(app::NodeState& node) {
  return commands::finish_onboarding(*node.keys);
}
runtime::Task<nlohmann::json> create_files_key(app::NodeState& node, const nlohmann::json& req) {
  return commands::create_files_key(*node.keys, req);
}
runtime::Task<nlohmann::json> import_files_key(app::NodeState& node, const nlohmann::json& req) {
  return commands::import_files_key(*node.keys, req);
}
runtime::Task<nlohmann::json> confirm_backup(app::NodeState& node, const nlohmann::json& req) {
  return commands::confirm_backup(*node.keys, req);
}
runtime::Task<nlohmann::json> estimate_send(app::NodeState& node, const nlohmann::json& req) {
  return commands::estimate_send(*node.wallet, node.chain, req);
}
runtime::Task<nlohmann::json> send_token(app::NodeState& node, const nlohmann::json& req) {
  return commands::send_token(node.chain, req);
}

}  // namespace vortan::test_support::on_node
