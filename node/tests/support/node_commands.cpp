/*
 * Passes a command name and a JSON request to the node's dispatcher and hands back the resulting
 * task. The public functions all go through run, which adds a shared event sink; the named ones
 * differ only in the command string, and finish_onboarding also supplies a null request of its
 * own.
 */
#include "support/node_commands.hpp"

#include "app/commands/dispatch.hpp"
#include "support/recording_sink.hpp"

namespace vortan::test_support::on_node {

namespace {

using nlohmann::json;

// The node's own command table, with a sink that takes no events.
runtime::Task<json> run(app::NodeState& node, std::string_view name, const json& req) {
  // The task is returned without being awaited here, and the dispatcher gets the sink by
  // reference, so a local sink would be gone before the task is done.
  static const auto sink = std::make_shared<RecordingSink>(false);
  return app::commands::run_command(node, *sink, name, req);
}

}  // namespace

runtime::Task<json> command(app::NodeState& node, std::string_view name, const json& req) {
  return run(node, name, req);
}
runtime::Task<json> create_wallet(app::NodeState& node, const json& req) { return run(node, "create_wallet", req); }
runtime::Task<json> import_wallet(app::NodeState& node, const json& req) { return run(node, "import_wallet", req); }
runtime::Task<json> unlock_wallet(app::NodeState& node, const json& req) { return run(node, "unlock_wallet", req); }
runtime::Task<json> finish_onboarding(app::NodeState& node) {
  // Static for the same reason: run takes the request by reference, and this function returns
  // before the task is awaited.
  static const json none;
  return run(node, "finish_onboarding", none);
}
runtime::Task<json> create_files_key(app::NodeState& node, const json& req) {
  return run(node, "create_files_key", req);
}
runtime::Task<json> import_files_key(app::NodeState& node, const json& req) {
  return run(node, "import_files_key", req);
}
runtime::Task<json> confirm_backup(app::NodeState& node, const json& req) { return run(node, "confirm_backup", req); }
runtime::Task<json> estimate_send(app::NodeState& node, const json& req) { return run(node, "estimate_send", req); }
runtime::Task<json> send_token(app::NodeState& node, const json& req) { return run(node, "send_token", req); }

}  // namespace vortan::test_support::on_node
