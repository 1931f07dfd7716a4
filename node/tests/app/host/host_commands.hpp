// The hosting cases' way into a node's commands, as the window calls them: an answer, a refusal,
// and a wallet imported from its key. Shared by the cases of host_devchain_test.cpp and
// collateral_devchain_test.cpp.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "app/node_state.hpp"
#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "support/error_of.hpp"
#include "support/node_commands.hpp"

namespace vortan::app::host::host_commands {

inline nlohmann::json run(NodeState& node, std::string_view name, const nlohmann::json& req = nullptr) {
  return runtime::block_on(test_support::on_node::command(node, name, req));
}
inline NodeError refusal(NodeState& node, std::string_view name, const nlohmann::json& req = nullptr) {
  return test_support::error_of(test_support::on_node::command(node, name, req));
}
inline void import_key(NodeState& node, const std::string& key) {
  runtime::block_on(test_support::on_node::import_wallet(node, {{"private_key", key}, {"password", "password 1"}}));
}

}  // namespace vortan::app::host::host_commands
