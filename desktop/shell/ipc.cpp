/*
 * Turns a call from the page into one task and one answer. invoke_handler checks the name against
 * the table and spawns either the picker or run_node_command. The latter takes `req` out of the
 * invocation, and call then waits in wait_node for a started node before dispatching to it. Value
 * or error travels back through the invocation's own reply, so the invocation moves along with its
 * task. Tasks share the Shell, whose slot receiver they copy rather than advance.
 */
#include "shell/ipc.hpp"

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "app/commands/dispatch.hpp"
#include "base/logging.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/runtime.hpp"
#include "shell/picker.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vortan::desktop::ipc {

namespace {

using nlohmann::json;
namespace asio = boost::asio;

constexpr logging::Logger kLog("vortan_desktop::ipc");

// Every name the page may invoke: the node's commands without the four that only the control port
// offers, the hosting commands, and the desktop's own file picker.
constexpr std::array<std::string_view, 44> kCommandNames = {
    "get_status", "get_kpis", "create_wallet", "import_wallet", "connect_metamask", "create_files_key",
    "import_files_key", "confirm_backup", "finish_onboarding", "unlock_wallet", "get_order_book", "estimate_send",
    "send_token", "list_wallet_activity", "open_url", "get_network_params", "get_price_history", "quote_order",
    "inspect_upload", "start_upload", "cancel_upload", "retry_upload", "remove_upload", "list_files", "cancel_order",
    "download_file", "mark_public", "list_compensations", "claim_compensation", "list_retrieval_challenges",
    "check_slot_holder",
    // The hosting commands.
    "get_host_state", "list_disks", "set_storage_location", "remove_storage_location", "set_hosting_enabled",
    "preview_offer", "post_offer", "withdraw_offer", "set_auto_match", "list_host_contracts", "withdraw_collateral",
    "get_wallet", kPickUploadSource,
};

constexpr std::size_t kShortestName = 8;
constexpr std::size_t kLongestName = 25;

// is_command refuses by length before it looks at the table, so a name outside the bounds could
// never be invoked. An entry left unfilled in the array has length 0 and fails here too.
static_assert(std::all_of(kCommandNames.begin(), kCommandNames.end(), [](std::string_view name) {
  return name.size() >= kShortestName && name.size() <= kLongestName;
}));

using WaitOutcome = std::variant<std::shared_ptr<app::NodeState>, ApiError>;

bool is_starting(const NodeSlot& slot) { return std::holds_alternative<NodeStarting>(slot); }

// Follows the slot until it leaves Starting; Starting again when the sender is gone first.
runtime::Task<NodeSlot> settled_slot(NodeSlotReceiver& receiver) {
  // Ends when the sender is gone. The caller has already marked the value it saw, so only later
  // changes wake this loop.
  while (co_await receiver.changed()) {
    NodeSlot slot = receiver.borrow_and_update();
    if (!is_starting(slot)) co_return slot;
  }
  co_return NodeSlot(NodeStarting{});
}

// Takes its own slot so that the node pointer can be moved out of it. Starting covers both a wait
// that timed out and a slot that closed early, hence one message for the two.
WaitOutcome outcome_of(NodeSlot slot) {
  if (auto* ready = std::get_if<NodeReady>(&slot)) return std::move(ready->node);
  if (auto* failed = std::get_if<NodeFailed>(&slot)) return ApiError{"INTERNAL", std::string(kCouldNotStart) + failed->text};
  return ApiError{"NOT_ONBOARDED", std::string(kStillStarting)};
}

// One node command from the page: its `req` through the call routine, and the answer back.
runtime::Task<void> run_node_command(std::shared_ptr<webview::AppHandle> app, webview::Invocation invocation) {
  // Held in this frame because call keeps only a reference to the Shell across its suspensions.
  std::shared_ptr<Shell> shell = app->managed().state<Shell>();
  std::optional<json> req = take_req(invocation);
  // take_req has already rejected the call, so a second answer must not follow.
  if (!req) co_return;
  auto calling = call(*shell, invocation.command, std::move(*req));
  CallResult result = co_await std::move(calling);
  if (auto* value = std::get_if<json>(&result)) {
    invocation.reply.resolve(std::move(*value));
  } else {
    invocation.reply.reject(json(api::error::to_json(std::get<ApiError>(result))));
  }
}

}  // namespace

Shell::Shell(NodeSlotReceiver node_slot, std::shared_ptr<api::events::EventSink> events,
             std::shared_ptr<const runtime::Clock> clock)
    : node_slot(std::move(node_slot)), events(std::move(events)), clock(std::move(clock)) {}

ShellEmitter::ShellEmitter(std::shared_ptr<webview::AppHandle> app) : app_(std::move(app)) {}

void ShellEmitter::emit(std::string_view event, const json& payload) {
  // No node task may fail because the page could not take an event: a refused one is dropped.
  const std::shared_ptr<webview::AppHandle> app = app_.lock();
  // The locked pointer keeps the application alive until emit returns.
  if (!app) return;
  try {
    app->emit(event, payload);
  } catch (const std::exception& error) {
    kLog.warn("không đẩy được event ra giao diện", {{"event", event}, {"error", error.what()}});
  }
}

runtime::Task<WaitOutcome> wait_node(Shell& shell) {
  // A receiver of our own: the shell's is shared by every waiting call and never marked.
  NodeSlotReceiver receiver = shell.node_slot;
  // Marks the current value as seen before waiting. A slot that has already settled skips the
  // timer and the race.
  NodeSlot slot = receiver.borrow_and_update();
  if (is_starting(slot)) {
    auto settling = settled_slot(receiver);
    auto limit = shell.clock->sleep(kNodeWait);
    auto racing = runtime::race(std::move(settling), std::move(limit));
    auto raced = co_await std::move(racing);
    // Index 0 is the settled slot. If the 60 s limit wins, `slot` still holds Starting and becomes
    // NOT_ONBOARDED.
    if (auto* settled = std::get_if<0>(&raced)) slot = std::move(*settled);
  }
  co_return outcome_of(std::move(slot));
}

runtime::Task<CallResult> call(Shell& shell, std::string name, json req) {
  auto waiting = wait_node(shell);
  WaitOutcome waited = co_await std::move(waiting);
  // A failed wait answers here, and the command never reaches the node.
  if (auto* error = std::get_if<ApiError>(&waited)) co_return CallResult(std::move(*error));
  auto node = std::get<std::shared_ptr<app::NodeState>>(std::move(waited));
  auto handling = app::commands::handle(std::move(node), shell.events, std::move(name), std::move(req));
  co_return co_await std::move(handling);
}

bool is_command(std::string_view name) {
  // "get_kpi" has 7 characters and stops here; "get_kpiz" has 8 and is refused by the scan below.
  if (name.size() < kShortestName || name.size() > kLongestName) return false;
  return std::any_of(kCommandNames.begin(), kCommandNames.end(), [&](std::string_view known) {
    return known.size() == name.size() && known == name;
  });
}

// Moves the member out of the invocation, so call it once per invocation. An empty result means
// the reply is already used; a JSON null is a normal request without arguments.
std::optional<json> take_req(webview::Invocation& invocation) {
  if (std::holds_alternative<std::vector<std::uint8_t>>(invocation.args)) {
    invocation.reply.reject(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                        invocation.command, "req"));
    return std::nullopt;
  }
  json& args = std::get<json>(invocation.args);
  if (!args.is_object()) return json(nullptr);
  auto found = args.find("req");
  if (found == args.end()) return json(nullptr);
  return std::move(*found);
}

// The condition reads the command name before either branch moves the invocation, which must not
// be read afterwards. True means only that the command was accepted: the result comes later,
// through the reply.
bool invoke_handler(const std::shared_ptr<webview::AppHandle>& app, webview::Invocation& invocation) {
  if (!is_command(invocation.command)) return false;
  // The picker answers by itself, so a node that is still starting never holds it back.
  auto task = invocation.command == kPickUploadSource ? picker::pick_upload_source(app, std::move(invocation))
                                                      : run_node_command(app, std::move(invocation));
  asio::co_spawn(app->executor(), std::move(task), asio::detached);
  return true;
}

}  // namespace vortan::desktop::ipc
