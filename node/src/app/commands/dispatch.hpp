// The node's commands by name: the one table that picks each command's services out of the node
// state and runs it with its JSON argument, and the wrapper through which both the desktop's IPC
// routine and the control port run a command, turning its failure into the interface's error
// object and counting the node as changed after every success outside the read-only set.
// Safe from any thread; commands may run concurrently.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/error.hpp"
#include "api/events/sink.hpp"
#include "app/node_state.hpp"
#include "base/runtime/task.hpp"

namespace vortan::app::commands {

// Runs the command of that name with `req` (null when the caller had none) and answers its JSON
// value; the hosting commands are run by the host command table. Throws the command's NodeError;
// NotFound "Unknown command: {name}." for a name that matches no command (names are compared
// exactly).
runtime::Task<nlohmann::json> dispatch(std::shared_ptr<NodeState> node, std::shared_ptr<api::events::EventSink> sink,
                                       std::string name, nlohmann::json req);

// The same over references: the node, the sink and `req` must outlive the returned task.
runtime::Task<nlohmann::json> run_command(NodeState& node, api::events::EventSink& sink, std::string_view name,
                                          const nlohmann::json& req);

// Whether the command only reads: one of the 19 names after which the node does not count as
// changed. Exact, case-sensitive comparison.
bool is_read_only(std::string_view name);

// Every command's name (the node's and the hosting ones), the keys its argument record reads,
// blank-separated in the record's order (empty for a command that never reads `req`), and
// whether only the control port reaches it (the desktop registers no IPC command for it).
struct CommandKeys {
  std::string_view name;
  std::string_view keys;
  bool control_port_only = false;
};
std::vector<CommandKeys> command_keys();

using Outcome = std::variant<nlohmann::json, api::error::ApiError>;

// dispatch, then one more on the node's change counter after a success outside the read-only set;
// a failure becomes its interface error and leaves the counter alone.
runtime::Task<Outcome> handle(std::shared_ptr<NodeState> node, std::shared_ptr<api::events::EventSink> sink,
                              std::string name, nlohmann::json req);

}  // namespace vortan::app::commands
