// The shell's run routine and its lifecycle: the setup that chooses the data directory, registers
// the shell state and starts the node in the background; the boot task that publishes the node's
// start in the node slot; and the exit handling that holds the first exit request back until the
// node has stopped (at most 10 s).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/events/sink.hpp"
#include "app/node_state.hpp"
#include "base/runtime/task.hpp"
#include "shell/ipc.hpp"
#include "webview/app_handle.hpp"
#include "app_context/asset_table.hpp"
#include "webview/gtk_app.hpp"

namespace vortan::desktop {

inline constexpr runtime::Duration kShutdownLimit = std::chrono::seconds(10);

// Command-line options of the program.
struct RunOptions {
  // WebKit's automation: a WebDriver session may drive the window.
  bool automation = false;
};

// Logging, the application with its dialogs, command handler and setup, the application context
// (made on a thread of its own with an 8 MiB stack), the build and the event loop. Answers the
// exit code of the exit request that went through; throws when the application cannot be built.
int run(const RunOptions& options, const app_context::AssetTable& assets);

// The per-user application-data folder joined with the application's identifier:
// $XDG_DATA_HOME/io.vortan.node, else ~/.local/share/io.vortan.node. Throws std::runtime_error when
// neither XDG_DATA_HOME (absolute) nor HOME is set.
std::filesystem::path app_data_dir(const std::string& identifier);

// The data directory: VORTAN_DATA_DIR when set and not empty (unchanged), else the application
// folder, which is resolved first in either case (its failure throws).
std::filesystem::path choose_data_dir(const std::string& identifier);

// Registers the Shell and starts the boot task. Throws when the data folder cannot be resolved.
void setup(const std::shared_ptr<webview::AppHandle>& app, const std::string& identifier);

// Starts the node (configuration, node, control port), publishes Ready or Failed once, and on a
// failure logs it and shows the message box. The slot is closed when the task ends.
runtime::Task<void> boot_task(std::filesystem::path dir, std::shared_ptr<api::events::EventSink> events,
                              ipc::NodeSlotSender sender, std::shared_ptr<webview::AppHandle> app);

// Holds the first exit request back and stops the node in the background; lets every later exit
// request through at once: the program's own once the node has stopped, and a second close or
// signal meanwhile, which ends the process without waiting for the node.
void on_run_event(const std::shared_ptr<webview::AppHandle>& app, webview::RunEvent& event);

// Stops `node` (when there is one) within kShutdownLimit on `clock`, then asks for the exit with 0.
runtime::Task<void> shutdown_node(std::shared_ptr<webview::AppHandle> app, std::shared_ptr<app::NodeState> node,
                                  std::shared_ptr<const runtime::Clock> clock);

}  // namespace vortan::desktop
