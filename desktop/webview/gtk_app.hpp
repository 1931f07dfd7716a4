// The web-view application on GTK 3 and WebKitGTK 4.1: one window "main" showing the embedded
// interface on the "vortan" scheme under its content security policy, the page's command bridge
// (`window.__VORTAN_SHELL__`, injected before any page script), events pushed by host-side script,
// the native dialogs, exit requests that the run-event handler may hold back, and the runtime the
// shell's tasks run on. Build and run it on the main thread; its AppHandle is safe from any thread.
// With VORTAN_CHECK_THREADS=1 a GTK or WebKit entry into this layer, or an iteration of GLib's
// default main context, on any other thread ends the process at once with the place named.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_context/app_context.hpp"
#include "webview/app_handle.hpp"
#include "webview/invocation.hpp"

namespace vortan::desktop::webview {

// The origin of the embedded interface.
inline constexpr std::string_view kAppScheme = "vortan";
inline constexpr std::string_view kAppOrigin = "vortan://localhost";

// A run event of the event loop. Only exit requests may be acted on.
struct RunEvent {
  enum class Kind { exit_requested };
  Kind kind = Kind::exit_requested;
  // The code of an exit the program asked for; none when the last window was closed or the
  // process was told to stop (SIGINT, SIGTERM).
  std::optional<int> code;
  // Keeps the loop running: this exit request does not go through.
  void prevent_exit() { prevented = true; }
  bool prevented = false;
};

using InvokeHandler = std::function<bool(const std::shared_ptr<AppHandle>&, Invocation&)>;
using SetupRoutine = std::function<void(const std::shared_ptr<AppHandle>&)>;
using RunEventHandler = std::function<void(const std::shared_ptr<AppHandle>&, RunEvent&)>;

class Application;

class Builder {
 public:
  // Registers the dialog facility: message boxes and open dialogs.
  Builder& plugin_dialog();
  // The handler of the page's named commands (the program's own; platform commands never reach it).
  Builder& invoke_handler(InvokeHandler handler);
  // Run once while the application is built, after its runtime exists and before the window opens.
  Builder& setup(SetupRoutine routine);
  // Lets a WebDriver session drive the window (WebKit's automation, `--automation`).
  Builder& automation(bool allowed);

  // Opens the display, starts the runtime, runs the setup routine and creates the window. Throws
  // std::runtime_error when the display cannot be opened, and whatever the setup routine throws.
  // Call it before the process has other threads: on a machine without a GPU it sets, in the
  // environment the page's web process inherits, that the page paints on one thread.
  std::unique_ptr<Application> build(app_context::AppContext context);

 private:
  bool dialogs_ = false;
  bool automation_ = false;
  InvokeHandler invoke_;
  SetupRoutine setup_;
};

class Application {
 public:
  virtual ~Application() = default;
  // Runs the event loop on the calling thread until an exit request goes through, and answers that
  // request's exit code (0 for an exit without a code).
  virtual int run(RunEventHandler on_run_event) = 0;
};

}  // namespace vortan::desktop::webview
