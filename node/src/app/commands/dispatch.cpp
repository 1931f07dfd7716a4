#include "app/commands/dispatch.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

#include "api/commands/tokens.hpp"
#include "api/commands/wallet.hpp"
#include "app/host/commands.hpp"
#include "app/views/node_views.hpp"
#include "base/error.hpp"

namespace vortan::app::commands {

namespace {

namespace api_commands = api::commands;
using nlohmann::json;
using runtime::Task;

// A command given the node, the event sink and its argument. The node and the argument outlive
// the returned task: dispatch holds both until it has finished.
using Command = Task<json> (*)(NodeState& node, api::events::EventSink& sink, const json& req);

struct Entry {
  std::string_view name;
  Command run;
};

// One line per command: its name and the services it takes from the node.
const std::array kCommands = {
    Entry{"create_wallet", [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::create_wallet(*node.keys, req);
          }},
    Entry{"import_wallet", [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::import_wallet(*node.keys, node.chain, req);
          }},
    Entry{"unlock_wallet", [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::unlock_wallet(*node.keys, node.chain, req);
          }},
    Entry{"finish_onboarding", [](NodeState& node, api::events::EventSink&, const json&) -> Task<json> {
            co_await api_commands::finish_onboarding(*node.keys);
            co_return co_await views::status_view(node);
          }},
    Entry{"create_files_key", [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::create_files_key(*node.keys, req);
          }},
    Entry{"import_files_key", [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::import_files_key(*node.keys, req);
          }},
    Entry{"confirm_backup", [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::confirm_backup(*node.keys, req);
          }},
    Entry{"estimate_send", [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::estimate_send(*node.wallet, node.chain, req);
          }},
    Entry{"send_token", [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::send_token(node.chain, req);
          }},
};

constexpr std::array<std::string_view, 19> kReadOnly = {
    "get_status", "get_kpis", "open_url", "get_network_params", "quote_order", "get_price_history", "get_order_book",
    "pick_upload_source", "inspect_upload", "list_files", "list_compensations", "list_retrieval_challenges",
    "get_host_state", "list_disks", "get_wallet", "list_wallet_activity", "list_host_contracts", "preview_offer",
    "estimate_send",
};

}  // namespace

Task<json> run_command(NodeState& node, api::events::EventSink& sink, std::string_view name, const json& req) {
  const auto entry = std::find_if(kCommands.begin(), kCommands.end(), [&](const Entry& e) { return e.name == name; });
  // The hosting commands have a table of their own, which answers the names neither table knows.
  if (entry == kCommands.end()) return host::handle(node, std::string(name), req);
  return entry->run(node, sink, req);
}

Task<json> dispatch(std::shared_ptr<NodeState> node, std::shared_ptr<api::events::EventSink> sink, std::string name,
                    json req) {
  auto running = run_command(*node, *sink, name, req);
  co_return co_await std::move(running);
}

bool is_read_only(std::string_view name) {
  return std::find(kReadOnly.begin(), kReadOnly.end(), name) != kReadOnly.end();
}

Task<Outcome> handle(std::shared_ptr<NodeState> node, std::shared_ptr<api::events::EventSink> sink, std::string name,
                     json req) {
  std::optional<NodeError> failure;
  try {
    auto running = dispatch(node, std::move(sink), name, std::move(req));
    json value = co_await std::move(running);
    if (!is_read_only(name)) node->change_counter.fetch_add(1);
    co_return Outcome(std::move(value));
  } catch (const NodeError& error) {
    failure = error;
  } catch (...) {
    // Anything that is no node error is a fault of the program: it goes on to the caller.
    failure = NodeError::from_current_exception();
    if (!failure) throw;
  }
  co_return Outcome(api::error::to_api_error(std::move(*failure)));
}

}  // namespace vortan::app::commands
