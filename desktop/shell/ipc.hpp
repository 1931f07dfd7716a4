// The shell's command surface: the managed shell state with its node slot, the event emitter the
// node pushes `node://` events through, the routine every node command takes (wait for the node,
// then the node's command entry), and the handler that matches the page's 44 command names and
// runs each in a task of its own. Everything here is safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/error.hpp"
#include "api/events/sink.hpp"
#include "app/node_state.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/watch.hpp"
#include "webview/app_handle.hpp"
#include "webview/invocation.hpp"

namespace vortan::desktop::ipc {

// The node's start state as the shell sees it.
struct NodeStarting {};
struct NodeReady {
  std::shared_ptr<app::NodeState> node;
};
struct NodeFailed {
  std::string text;  // the start error, exactly as the boot produced it
};
using NodeSlot = std::variant<NodeStarting, NodeReady, NodeFailed>;

using NodeSlotSender = runtime::WatchSender<NodeSlot>;
using NodeSlotReceiver = runtime::WatchReceiver<NodeSlot>;

// The application's one piece of managed state, registered by the setup routine.
struct Shell {
  Shell(NodeSlotReceiver node_slot, std::shared_ptr<api::events::EventSink> events,
        std::shared_ptr<const runtime::Clock> clock);

  // Starting, then Ready or Failed once, then closed. Waiters take a fresh receiver from it.
  NodeSlotReceiver node_slot;
  std::shared_ptr<api::events::EventSink> events;
  // Set by the first exit request, with one sequentially consistent swap.
  std::atomic<bool> exit_requested{false};
  // The time source of the node wait (a virtual clock in tests).
  std::shared_ptr<const runtime::Clock> clock;
};

// The interface's error object {code, message}: the node's own, written by api::error::to_json.
using ApiError = api::error::ApiError;

inline constexpr std::string_view kStillStarting = "Vortan Node is still starting, try again in a moment";
inline constexpr std::string_view kCouldNotStart = "Vortan Node could not start: ";
inline constexpr runtime::Duration kNodeWait = std::chrono::seconds(60);

// Forwards each event to every web view of the application; a refused event is logged as a
// warning (target vortan_desktop::ipc, fields `event`, `error`) and dropped. The application owns
// the emitter (through its managed Shell), so the emitter does not keep the application alive;
// once the application is gone events are dropped.
class ShellEmitter final : public api::events::EventSink {
 public:
  explicit ShellEmitter(std::shared_ptr<webview::AppHandle> app);
  void emit(std::string_view event, const nlohmann::json& payload) override;
  bool is_live() const override { return true; }

 private:
  std::weak_ptr<webview::AppHandle> app_;
};

// The command's JSON value, or its error object (the same alternatives as the node's command entry).
using CallResult = std::variant<nlohmann::json, ApiError>;

// Waits up to kNodeWait for the slot to leave Starting: the node, or NOT_ONBOARDED (still
// starting, timed out, or the slot closed while starting) or INTERNAL "Vortan Node could not
// start: {text}".
runtime::Task<std::variant<std::shared_ptr<app::NodeState>, ApiError>> wait_node(Shell& shell);

// wait_node, then the node's command entry with the shell's emitter (`req` null when absent).
// Requires: `shell` outlives the task.
runtime::Task<CallResult> call(Shell& shell, std::string name, nlohmann::json req);

// True for the 44 names the page may invoke (exact, case-sensitive; only lengths 8 to 25).
bool is_command(std::string_view name);

inline constexpr std::string_view kPickUploadSource = "pick_upload_source";

// The command's one argument: the "req" member of the page's argument object, JSON null when the
// member is missing or null (other members are ignored). None for a bytes payload: the page's call
// has then been failed with the shell's text.
std::optional<nlohmann::json> take_req(webview::Invocation& invocation);

// The application's command handler: on one of the 44 names, moves the invocation into a
// detached task on the application's runtime and answers true; otherwise leaves it and answers
// false (the application then fails the call with "Command {} not found").
bool invoke_handler(const std::shared_ptr<webview::AppHandle>& app, webview::Invocation& invocation);

}  // namespace vortan::desktop::ipc
