#include "app/commands/dispatch.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

#include "api/commands/tokens.hpp"
#include "api/commands/wallet.hpp"
#include "app/commands/wallet.hpp"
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

// Stands in for a command whose body is still being written.
Task<json> not_built(NodeState&, api::events::EventSink&, const json&) {
  throw NodeError::coded("This command is not available yet.", ErrorCode::Internal);
  co_return json();
}

// Where a command is reached from: every command through the control port, most also through
// the desktop's IPC routine.
enum class Reach { Everywhere, ControlPortOnly };

struct Entry {
  std::string_view name;
  std::string_view keys;  // the argument record's keys in its order, blank-separated; empty: `req` unread
  Reach reach;
  Command run;
};

constexpr Reach kEverywhere = Reach::Everywhere;
constexpr Reach kControlPortOnly = Reach::ControlPortOnly;

// The desktop answers the file picker itself; only the control port's callers reach this.
Task<json> pick_upload_source(NodeState&, api::events::EventSink&, const json&) {
  throw NodeError::coded("The file picker is only available in the desktop app.", ErrorCode::NotReady);
  co_return json();
}

// One line per command: its name, its record's keys, and the services it takes from the node.
const std::array kCommands = {
    // ---------------------------------------------------------------------- wallet and keys
    Entry{"create_wallet", "password replace", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::create_wallet(*node.keys, req);
          }},
    Entry{"import_wallet", "recovery_phrase private_key password", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::import_wallet(*node.keys, node.chain, req);
          }},
    Entry{"unlock_wallet", "password", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::unlock_wallet(*node.keys, node.chain, req);
          }},
    Entry{"finish_onboarding", "", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json&) -> Task<json> {
            co_await api_commands::finish_onboarding(*node.keys);
            co_return co_await views::status_view(node);
          }},
    Entry{"create_files_key", "password replace", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::create_files_key(*node.keys, req);
          }},
    Entry{"import_files_key", "recovery_phrase password", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::import_files_key(*node.keys, req);
          }},
    Entry{"confirm_backup", "words", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::confirm_backup(*node.keys, req);
          }},
    Entry{"connect_metamask", "", kEverywhere,
          [](NodeState& node, api::events::EventSink& sink, const json&) { return connect_metamask(node, sink); }},

    // ---------------------------------------------------------------------- token transfers
    Entry{"estimate_send", "token to amount", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::estimate_send(*node.wallet, node.chain, req);
          }},
    Entry{"send_token", "token to amount", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::send_token(node.chain, req);
          }},
    Entry{"faucet_usdg", "amount", kControlPortOnly,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::faucet_usdg(*node.wallet, node.chain, req);
          }},

    // ---------------------------------------------------------------------- market and status
    Entry{"get_status", "", kEverywhere, not_built},
    Entry{"get_wallet", "", kEverywhere, not_built},
    Entry{"get_kpis", "", kEverywhere, not_built},
    Entry{"get_order_book", "", kEverywhere, not_built},
    Entry{"get_network_params", "", kEverywhere, not_built},
    Entry{"get_price_history", "", kEverywhere, not_built},
    Entry{"list_wallet_activity", "", kEverywhere, not_built},
    Entry{"open_url", "url", kEverywhere, not_built},
    Entry{"quote_order", "shard_bytes k duration pricing", kEverywhere, not_built},

    // ---------------------------------------------------------------------- uploads and orders
    Entry{"inspect_upload", "path", kEverywhere, not_built},
    Entry{"start_upload", "path k price duration", kEverywhere, not_built},
    Entry{"cancel_upload", "upload_id", kEverywhere, not_built},
    Entry{"retry_upload", "upload_id", kEverywhere, not_built},
    Entry{"remove_upload", "upload_id", kEverywhere, not_built},
    Entry{"list_files", "query", kEverywhere, not_built},
    Entry{"cancel_order", "order_id", kEverywhere, not_built},
    Entry{"place_order_file", "path duration price k", kControlPortOnly, not_built},
    Entry{"pick_upload_source", "", kEverywhere, pick_upload_source},

    // ---------------------------------------------------------------------- downloads and public links
    Entry{"download_file", "order_id dest_dir", kEverywhere, not_built},
    Entry{"download_wait", "order_id dest_dir public", kControlPortOnly, not_built},
    Entry{"mark_public", "order_id", kEverywhere, not_built},

    // ---------------------------------------------------------------------- retrieval checks and compensation
    Entry{"check_provider", "order_id slot", kControlPortOnly, not_built},
    Entry{"list_retrieval_challenges", "", kEverywhere, not_built},
    Entry{"list_compensations", "", kEverywhere, not_built},
    Entry{"claim_compensation", "", kEverywhere, not_built},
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

std::vector<CommandKeys> command_keys() {
  std::vector<CommandKeys> list;
  for (const Entry& entry : kCommands)
    list.push_back({entry.name, entry.keys, entry.reach == Reach::ControlPortOnly});
  for (const host::CommandKeys& entry : host::command_keys()) list.push_back({entry.name, entry.keys, false});
  return list;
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
