#include "shell/lib.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#include "app/start.hpp"
#include "base/logging.hpp"
#include "base/runtime/race.hpp"
#include "shell/boot.hpp"

namespace vortan::desktop {

namespace {

constexpr logging::Logger kLog("vortan_desktop");
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it. A
// thread that cannot be made stops the program; a context that cannot be made ends it with 101.
app_context::AppContext make_context(const app_context::AssetTable& assets) {
  struct Job {
    const app_context::AssetTable* assets;
    std::optional<app_context::AppContext> context;
  } job{&assets, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* work = static_cast<Job*>(data);
        pthread_setname_np(pthread_self(), "app-context");
        try {
          work->context = app_context::build_app_context(*work->assets);
        } catch (const std::exception& error) {
          std::fprintf(stderr, "the generated application context panicked during creation: %s\n", error.what());
          std::fflush(stderr);
          std::_Exit(101);
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (made != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::filesystem::path app_data_dir(const std::string& identifier) {
  const std::filesystem::path xdg = env("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.is_absolute()) return xdg / identifier;
  const std::string home = env("HOME");
  if (home.empty()) throw std::runtime_error("The application data folder cannot be found: HOME is not set.");
  return std::filesystem::path(home) / ".local" / "share" / identifier;
}

std::filesystem::path choose_data_dir(const std::string& identifier) {
  auto folder = app_data_dir(identifier);
  const std::string chosen = env("VORTAN_DATA_DIR");
  if (!chosen.empty()) return std::filesystem::path(chosen);
  return folder;
}

void setup(const std::shared_ptr<webview::AppHandle>& app, const std::string& identifier) {
  auto dir = choose_data_dir(identifier);
  ipc::NodeSlotSender sender(ipc::NodeSlot{ipc::NodeStarting{}});
  auto emitter = std::make_shared<ipc::ShellEmitter>(app);
  auto shell = std::make_shared<ipc::Shell>(sender.subscribe(), emitter, std::make_shared<runtime::SystemClock>());
  app->managed().manage(shell);
  boost::asio::co_spawn(app->executor(), boot_task(std::move(dir), emitter, std::move(sender), app),
                        boost::asio::detached);
}

runtime::Task<void> boot_task(std::filesystem::path dir, std::shared_ptr<api::events::EventSink> events,
                              ipc::NodeSlotSender sender, std::shared_ptr<webview::AppHandle> app) {
  kLog.info("khởi động Vortan Node", {{"dir", dir.string()}});
  auto outcome = co_await boot::start(dir, std::move(events));
  if (auto* node = std::get_if<std::shared_ptr<app::NodeState>>(&outcome)) {
    sender.send(ipc::NodeReady{std::move(*node)});
  } else {
    const std::string text = std::get<boot::BootError>(outcome).text;
    kLog.error("node không khởi động được", {{"error", text}});
    try {
      app->message_box("Vortan Node", "Vortan Node could not start.\n\n" + text, webview::MessageKind::error);
    } catch (const webview::DialogError& error) {
      kLog.warn("không hiện được hộp thoại", {{"error", error.what()}});
    }
    sender.send(ipc::NodeFailed{text});
  }
  // The sender and the handle go with the frame: the slot is closed from here on.
}

void on_run_event(const std::shared_ptr<webview::AppHandle>& app, webview::RunEvent& event) {
  if (event.kind != webview::RunEvent::Kind::exit_requested) return;
  auto shell = app->managed().state<ipc::Shell>();
  if (shell->exit_requested.exchange(true)) {
    // Every later request goes through: the program's own, asked once the node has stopped, and a
    // second close or signal from a user who will not wait for the node.
    return;
  }
  event.prevent_exit();
  std::shared_ptr<app::NodeState> node;
  const auto slot = shell->node_slot.borrow();
  if (const auto* ready = std::get_if<ipc::NodeReady>(&slot)) node = ready->node;
  boost::asio::co_spawn(app->executor(), shutdown_node(app, std::move(node), shell->clock), boost::asio::detached);
}

runtime::Task<void> shutdown_node(std::shared_ptr<webview::AppHandle> app, std::shared_ptr<app::NodeState> node,
                                  std::shared_ptr<const runtime::Clock> clock) {
  if (node) {
    auto stopping = app::shutdown(node);
    auto limit = clock->sleep(kShutdownLimit);
    const auto first = co_await runtime::race(std::move(stopping), std::move(limit));
    if (first.index() == 1) kLog.warn("node tắt quá lâu, thoát luôn");
    node.reset();
  }
  app->request_exit(0);
}

int run(const RunOptions& options, const app_context::AssetTable& assets) {
  logging::init();
  webview::Builder builder;
  builder.plugin_dialog();
  builder.invoke_handler(&ipc::invoke_handler);
  builder.automation(options.automation);
  auto context = make_context(assets);
  const std::string identifier = context.identity.identifier;
  builder.setup([identifier](const std::shared_ptr<webview::AppHandle>& app) { setup(app, identifier); });
  auto application = builder.build(std::move(context));
  const int code = application->run(&on_run_event);
  // The end of the loop is the end of the process: the application, its runtime and the node in
  // its state stay as they are (a shutdown left after 10 s may still be running on the runtime),
  // so nothing is torn down under a task that still uses it.
  static_cast<void>(application.release());
  return code;
}

}  // namespace vortan::desktop
