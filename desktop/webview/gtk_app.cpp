#include "webview/gtk_app.hpp"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string_view>
#include <unistd.h>
#include <utility>

#include "base/logging.hpp"
#include "base/runtime/runtime.hpp"

namespace vortan::desktop::webview {

namespace {

constexpr logging::Logger kLog("vortan_desktop::webview");

// A page whose web process ends again this soon after a reload is not reloaded by itself.
constexpr gint64 kReloadQuietUs = 30 * G_USEC_PER_SEC;
constexpr const char* kPageStoppedText =
    "The window's page stopped unexpectedly, again soon after it was reloaded. Your node keeps running.";
constexpr const char* kReloadButtonText = "Reload";

// GTK, WebKit and GLib's default main context belong to the thread that built the application.
// In the checking run mode (VORTAN_CHECK_THREADS=1, which the tests use) every entry from GTK or
// WebKit into this layer and every iteration of the default context is checked to be on that
// thread; one that is not ends the process at once, naming the place, where a wrong thread would
// otherwise corrupt WebKit's state and crash it later, somewhere else.
constexpr const char* kCheckThreadsVariable = "VORTAN_CHECK_THREADS";
std::atomic<bool> checking_threads{false};
pthread_t main_thread{};  // written once, before `checking_threads` is set

void expect_main_thread(const char* where) {
  if (!checking_threads.load(std::memory_order_acquire) || pthread_equal(pthread_self(), main_thread)) return;
  char name[16] = "unnamed";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::fprintf(stderr, "GTK/WebKit off the main thread: %s, on the thread \"%s\"\n", where, name);
  std::fflush(stderr);
  std::abort();
}

// A source of the default context that is never ready: whichever thread iterates the context asks
// it on every pass.
GSourceFuncs iteration_check{
    .prepare = [](GSource*, gint* timeout) -> gboolean {
      *timeout = -1;
      expect_main_thread("an iteration of GLib's default main context");
      return FALSE;
    },
    .check = [](GSource*) -> gboolean { return FALSE; },
    .dispatch = [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
    .finalize = nullptr,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

// Requires: called on the thread that builds the application, before GTK is initialised.
void start_thread_checks() {
  const char* value = std::getenv(kCheckThreadsVariable);
  if (value == nullptr || std::string_view(value) != "1") return;
  main_thread = pthread_self();
  checking_threads.store(true, std::memory_order_release);
  GSource* source = g_source_new(&iteration_check, sizeof(GSource));
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// Runs `work` once on the main thread, after the caller returns (from any thread).
void on_main(std::function<void()> work) {
  auto* job = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        expect_main_thread("a job posted to the main thread");
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '/' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A command's answer keeps the order of its keys as its command built it.
std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The page's own origin: only its pages may reach the program's commands.
bool is_app_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  return text.starts_with(kAppOrigin) && text.size() > kAppOrigin.size() && text[kAppOrigin.size()] == '/';
}

constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  if (window.__VORTAN_SHELL__ !== undefined) return;
  const channel = window.webkit.messageHandlers.vortan;
  const listeners = new Map();
  let nextListener = 1;
  // The answer comes as the bytes of its JSON text (UTF-8, a list of numbers), read here, in the
  // page's own engine.
  const decoder = new TextDecoder();
  const send = (message) =>
    channel.postMessage(message).then((bytes) => {
      const answer = JSON.parse(decoder.decode(Uint8Array.from(bytes)));
      return answer.ok ? answer.value : Promise.reject(answer.error);
    });
  const shell = {
    invoke(command, args) {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        return send({ command: String(command), bytes: Array.from(view) });
      }
      return send({ command: String(command), args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      const name = String(event);
      const id = nextListener++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return Promise.resolve(() => {
        const named = listeners.get(name);
        if (named !== undefined) named.delete(id);
      });
    },
  };
  const deliver = (event, payload) => {
    const named = listeners.get(event);
    if (named === undefined) return;
    for (const handler of [...named.values()]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };
  Object.defineProperty(window, "__VORTAN_SHELL__", { value: Object.freeze(shell), writable: false, configurable: false });
  Object.defineProperty(window, "__VORTAN_SHELL_DELIVER__", { value: deliver, writable: false, configurable: false });
})();
)JS";

class GtkApp final : public AppHandle, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp(app_context::AppContext context, bool dialogs, bool automation, InvokeHandler invoke)
      : context_(std::move(context)), dialogs_(dialogs), automation_(automation), invoke_(std::move(invoke)) {}

  ~GtkApp() override = default;

  // AppHandle
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (!valid_event_name(event)) {
      throw std::invalid_argument("invalid event name: only alphanumeric characters, '-', '/', ':' and '_' are allowed");
    }
    auto script = "window.__VORTAN_SHELL_DELIVER__ !== undefined && window.__VORTAN_SHELL_DELIVER__(" +
                  json_text(nlohmann::json(std::string(event))) + ", " + json_text(payload) + ");";
    auto self = shared_from_this();
    on_main([self, script = std::move(script)] {
      if (self->view_ == nullptr) return;
      webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  void request_exit(int code) override {
    if (!loop_running_.load()) {
      std::fflush(nullptr);
      std::_Exit(code);
    }
    auto self = shared_from_this();
    on_main([self, code] { self->exit_request(code); });
  }

  void message_box(std::string title, std::string message, MessageKind kind) override {
    if (!dialogs_) throw DialogError("The dialog facility is not registered.");
    auto self = shared_from_this();
    on_main([self, title = std::move(title), message = std::move(message), kind] {
      const GtkMessageType type = kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                                  : kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                 : GTK_MESSAGE_INFO;
      GtkWidget* dialog = gtk_message_dialog_new(self->window_ ? GTK_WINDOW(self->window_) : nullptr,
                                                 GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_OK, "%s",
                                                 message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
    });
  }

  void pick(PickKind kind, std::function<void(std::optional<std::filesystem::path>)> done,
            std::function<void(std::string)> on_error) override {
    if (!dialogs_) throw DialogError("The dialog facility is not registered.");
    auto self = shared_from_this();
    on_main([self, kind, done = std::move(done), on_error = std::move(on_error)]() mutable {
      const GtkFileChooserAction action =
          kind == PickKind::folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
          nullptr, self->window_ ? GTK_WINDOW(self->window_) : nullptr, action, nullptr, nullptr);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
      struct Pending {
        std::function<void(std::optional<std::filesystem::path>)> done;
        std::function<void(std::string)> on_error;
      };
      auto* pending = new Pending{std::move(done), std::move(on_error)};
      g_signal_connect_data(
          chooser, "response",
          G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            expect_main_thread("the open dialog's answer");
            auto* waiting = static_cast<Pending*>(data);
            std::optional<std::filesystem::path> chosen;
            std::optional<std::string> error;
            if (response == GTK_RESPONSE_ACCEPT) {
              GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
              if (file != nullptr) {
                if (char* path = g_file_get_path(file); path != nullptr) {
                  chosen = std::filesystem::path(path);
                  g_free(path);
                } else {
                  char* uri = g_file_get_uri(file);
                  error = std::string("not a local path: ") + (uri ? uri : "");
                  g_free(uri);
                }
                g_object_unref(file);
              }
            }
            auto answer = std::move(waiting->done);
            auto refuse = std::move(waiting->on_error);
            waiting->done = nullptr;
            waiting->on_error = nullptr;
            g_object_unref(dialog);
            if (error) {
              refuse(std::move(*error));
            } else {
              answer(std::move(chosen));
            }
          }),
          pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, G_CONNECT_DEFAULT);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
  }

  boost::asio::any_io_executor executor() override { return runtime_.executor(); }

  int run(RunEventHandler on_run_event) {
    expect_main_thread("the event loop");
    on_run_event_ = std::move(on_run_event);
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    return exit_code_;
  }

  void create_window() {
    expect_main_thread("the window's creation");
    const auto& config = context_.windows.front();
    if (!config.create) return;
    // An incognito window keeps nothing of the page's storage between runs.
    WebKitWebContext* web_context = config.incognito ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(), &GtkApp::serve_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
    if (automation_) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(&GtkApp::automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::vortan", G_CALLBACK(&GtkApp::script_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "vortan", nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         content, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(web_context);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkApp::decide_policy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkApp::web_process_terminated), this);
    // The page (or a WebDriver session) closing the view: the window goes once WebKit has finished
    // the call that asked for it.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       expect_main_thread("the view's close");
                       auto app = static_cast<GtkApp*>(data)->shared_from_this();
                       on_main([app] {
                         if (app->window_ != nullptr) gtk_widget_destroy(app->window_);
                       });
                     }),
                     this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    apply_window_settings(GTK_WINDOW(window_), config);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       expect_main_thread("the window's destruction");
                       auto* app = static_cast<GtkApp*>(data);
                       app->window_ = nullptr;
                       app->view_ = nullptr;
                       // The last window is gone: that asks for the exit, without a code.
                       app->exit_request(std::nullopt);
                     }),
                     this);

    for (const int signal_number : {SIGINT, SIGTERM}) {
      g_unix_signal_add(signal_number, +[](gpointer data) -> gboolean {
        expect_main_thread("a stop signal");
        static_cast<GtkApp*>(data)->exit_request(std::nullopt);
        return G_SOURCE_CONTINUE;
      }, this);
    }

    start_uri_ = std::string(kAppOrigin) + "/" + config.url;
    webkit_web_view_load_uri(view_, start_uri_.c_str());
    if (config.visible) {
      gtk_widget_show_all(window_);
      if (config.focus) gtk_window_present(GTK_WINDOW(window_));
    } else {
      gtk_widget_show(GTK_WIDGET(view_));
    }
  }

 private:
  // Every setting of the window that the context stores, applied to the GTK window.
  static void apply_window_settings(GtkWindow* window, const app_context::WindowConfig& config) {
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, static_cast<gint>(config.width), static_cast<gint>(config.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(config.min_width);
    hints.min_height = static_cast<gint>(config.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
    if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (config.maximized) gtk_window_maximize(window);
    if (config.fullscreen) gtk_window_fullscreen(window);
    gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
    gtk_window_set_deletable(window, config.closable ? TRUE : FALSE);
    gtk_window_set_keep_above(window, config.always_on_top ? TRUE : FALSE);
    gtk_window_set_keep_below(window, config.always_on_bottom ? TRUE : FALSE);
    if (config.visible_on_all_workspaces) gtk_window_stick(window);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_accept_focus(window, config.focusable ? TRUE : FALSE);
    gtk_window_set_focus_on_map(window, config.focus ? TRUE : FALSE);
  }

  // The page's web process ended under it (a crash, or its memory limit): the window would stay
  // blank. It is logged once per end and the page loaded again, where it was; a page that ends
  // again within a short while of its reload is not reloaded in a loop: a dialog asks the user.
  static void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    expect_main_thread("the end of the page's web process");
    auto* app = static_cast<GtkApp*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded_memory_limit"
                                                                           : "terminated_by_api";
    const gint64 now = g_get_monotonic_time();
    const bool again_soon = app->last_reload_us_ != 0 && now - app->last_reload_us_ < kReloadQuietUs;
    kLog.error("tiến trình trang web của cửa sổ đã dừng", {{"reason", why}, {"reload", again_soon ? "ask" : "auto"}});
    if (!again_soon) {
      app->reload_page(view);
      return;
    }
    app->ask_to_reload();
  }

  void reload_page(WebKitWebView* view) {
    expect_main_thread("a reload of the page");
    last_reload_us_ = g_get_monotonic_time();
    const char* uri = webkit_web_view_get_uri(view);
    // Back to the page it showed, or the start page when it had none of its own.
    webkit_web_view_load_uri(view, is_app_uri(uri) ? uri : start_uri_.c_str());
  }

  void ask_to_reload() {
    expect_main_thread("the question to reload");
    if (window_ == nullptr || asking_) return;
    asking_ = true;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_NONE, "%s", kPageStoppedText);
    gtk_window_set_title(GTK_WINDOW(dialog), context_.identity.product_name.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), kReloadButtonText, GTK_RESPONSE_ACCEPT);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
                       expect_main_thread("the answer to reload");
                       auto* app = static_cast<GtkApp*>(data);
                       app->asking_ = false;
                       gtk_widget_destroy(GTK_WIDGET(shown));
                       if (response == GTK_RESPONSE_ACCEPT && app->view_ != nullptr) app->reload_page(app->view_);
                     }),
                     this);
    gtk_widget_show(dialog);
  }

  void exit_request(std::optional<int> code) {
    expect_main_thread("an exit request");
    RunEvent event;
    event.code = code;
    if (on_run_event_) on_run_event_(shared_from_this(), event);
    if (event.prevented) return;
    exit_code_ = code.value_or(0);
    if (loop_running_.exchange(false)) gtk_main_quit();
  }

  static void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    expect_main_thread("a request of the interface's scheme");
    auto* app = static_cast<GtkApp*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<app_context::ServedAsset> asset;
    if (is_app_uri(uri) && path != nullptr) {
      try {
        asset = app_context::serve_asset(app->context_, path);
      } catch (const std::exception& error) {
        kLog.warn("không đọc được tệp giao diện nhúng", {{"path", path}, {"error", error.what()}});
      }
    }
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no file at %s", path ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    const std::string mime(asset->mime_type);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    if (asset->content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    expect_main_thread("a policy decision");
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* target = webkit_navigation_action_get_request(action);
      if (!is_app_uri(webkit_uri_request_get_uri(target))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    expect_main_thread("the automation's view");
    return static_cast<GtkApp*>(data)->view_;
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    expect_main_thread("an automation session");
    auto* app = static_cast<GtkApp*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context_.identity.product_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(app->context_.identity.version.major),
                                        static_cast<guint64>(app->context_.identity.version.minor),
                                        static_cast<guint64>(app->context_.identity.version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::automation_view), app);
  }

  // Completes the page's call with the JSON `text`, handed over as the list of its bytes (plain
  // numbers) that the page's bridge decodes and reads. No string of this process's engine
  // carries an answer: handing a reply over makes each string in it a shared ("atom") string of
  // the thread's table while the string belongs to the reply context's engine, which frees it
  // later under its own table, leaving the thread's table holding freed memory; the next equal
  // string (a repeated address, amount, or the same answer again) then freed it twice, and the
  // program died in the engine's allocator ("Alloc bit not set"). One context of the program's
  // own builds every answer, never the message's, which is WebKit's and dropped by WebKit after
  // seconds without use.
  // Requires: the main thread.
  void answer_page(WebKitScriptMessageReply* reply, const std::string& text) {
    expect_main_thread("an answer to the page");
    if (reply_context_ == nullptr) {
      reply_context_ = jsc_context_new();
      byte_list_ = jsc_context_evaluate(reply_context_, "(bytes) => Array.from(bytes)", -1);
    }
    JSCValue* bytes = jsc_value_new_typed_array(reply_context_, JSC_TYPED_ARRAY_UINT8, text.size());
    gsize length = 0;
    auto* data = static_cast<char*>(jsc_value_typed_array_get_data(bytes, &length));
    JSCValue* list = nullptr;
    if (data != nullptr && length == text.size()) {
      std::memcpy(data, text.data(), text.size());
      list = jsc_value_function_call(byte_list_, JSC_TYPE_VALUE, bytes, G_TYPE_NONE);
    }
    if (list != nullptr && jsc_value_is_array(list)) {
      webkit_script_message_reply_return_value(reply, list);
    } else {
      webkit_script_message_reply_return_error_message(reply, "the command's answer could not be handed over");
    }
    jsc_context_clear_exception(reply_context_);
    if (list != nullptr) g_object_unref(list);
    g_object_unref(bytes);
  }

  // One message from the page's bridge: {command, args} or {command, bytes}.
  static gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
    expect_main_thread("a message from the page");
    auto* app = static_cast<GtkApp*>(data);
    // Only the reply is kept for the answer: the message's value and its script context are
    // WebKit's, for this call only (see `answer_page`).
    webkit_script_message_reply_ref(reply);
    Reply answer([app_weak = app->weak_from_this(), reply](bool ok, nlohmann::ordered_json result) {
      nlohmann::ordered_json wrapped{{"ok", ok}, {ok ? "value" : "error", std::move(result)}};
      on_main([app_weak, reply, text = json_text(wrapped)] {
        if (auto alive = app_weak.lock(); alive != nullptr && alive->view_ != nullptr) {
          alive->answer_page(reply, text);
        }
        webkit_script_message_reply_unref(reply);
      });
    });

    Invocation invocation;
    invocation.reply = std::move(answer);
    if (app->view_ == nullptr || !is_app_uri(webkit_web_view_get_uri(app->view_))) {
      invocation.reply.reject("Commands are only accepted from the application's own pages.");
      return TRUE;
    }
    nlohmann::json message;
    if (char* text = jsc_value_to_json(value, 0); text != nullptr) {
      message = nlohmann::json::parse(text, nullptr, false);
      g_free(text);
    }
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
      invocation.reply.reject("The IPC message is malformed.");
      return TRUE;
    }
    invocation.command = message["command"].get<std::string>();
    if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_array()) {
      std::vector<std::uint8_t> raw;
      raw.reserve(bytes->size());
      for (const auto& byte : *bytes) raw.push_back(byte.is_number_unsigned() ? byte.get<std::uint8_t>() : 0);
      invocation.args = std::move(raw);
    } else if (auto args = message.find("args"); args != message.end()) {
      invocation.args = std::move(*args);
    }

    // Platform commands answer to the window's permission table; the page's bridge serves events
    // itself, so none of them has a handler here.
    if (invocation.command.starts_with("plugin:")) {
      const app_context::CommandCaller caller{"main", true};
      if (!app->context_.permissions.allows(caller, invocation.command)) {
        invocation.reply.reject(invocation.command + " not allowed on window \"main\"");
      } else {
        invocation.reply.reject("Command " + invocation.command + " not found");
      }
      return TRUE;
    }
    const std::string name = invocation.command;
    bool handled = false;
    try {
      handled = app->invoke_ && app->invoke_(app->shared_from_this(), invocation);
    } catch (const std::exception& error) {
      kLog.error("lệnh từ giao diện lỗi", {{"command", name}, {"error", error.what()}});
      invocation.reply.reject(std::string(error.what()));
      return TRUE;
    }
    if (!handled) invocation.reply.reject("Command " + name + " not found");
    return TRUE;
  }

  app_context::AppContext context_;
  bool dialogs_;
  bool automation_;
  InvokeHandler invoke_;
  RunEventHandler on_run_event_;
  runtime::Runtime runtime_{4};
  std::atomic<bool> loop_running_{false};
  int exit_code_ = 0;
  // Main thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The script context every answer to the page is built in, made at the first answer and kept
  // for the program's life (see `answer_page`).
  JSCContext* reply_context_ = nullptr;
  // The function of `reply_context_` that turns a Uint8Array into a list of numbers.
  JSCValue* byte_list_ = nullptr;
  std::string start_uri_;
  gint64 last_reload_us_ = 0;
  bool asking_ = false;
};

// WebKit paints the page's tiles with GL on worker threads of its web process. On a machine
// without a GPU, GL is Mesa's software rasterizer, and those threads crashed the web process
// under load (SkiaGPUWorker in swrast_dri.so): the page reloaded under the user, a dialog lost.
// There the web process's own thread paints the tiles. A value the user set stays.
constexpr const char* kGpuPaintingThreadsVariable = "WEBKIT_SKIA_GPU_PAINTING_THREADS";

bool has_gpu_render_node() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// Requires: called before any other thread of the process starts (it sets the environment the
// web process inherits).
void paint_on_one_thread_without_gpu() {
  if (std::getenv(kGpuPaintingThreadsVariable) != nullptr || has_gpu_render_node()) return;
  setenv(kGpuPaintingThreadsVariable, "0", 0);
}

}  // namespace

Builder& Builder::plugin_dialog() {
  dialogs_ = true;
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupRoutine routine) {
  setup_ = std::move(routine);
  return *this;
}

Builder& Builder::automation(bool allowed) {
  automation_ = allowed;
  return *this;
}

std::unique_ptr<Application> Builder::build(app_context::AppContext context) {
  if (context.windows.empty()) throw std::runtime_error("the application context has no window");
  start_thread_checks();
  paint_on_one_thread_without_gpu();
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
  auto app = std::make_shared<GtkApp>(std::move(context), dialogs_, automation_, std::move(invoke_));
  if (setup_) setup_(app);
  app->create_window();
  // The application owns itself through its handle: every copy of the handle keeps it alive.
  struct Owner final : Application {
    explicit Owner(std::shared_ptr<GtkApp> app) : app(std::move(app)) {}
    int run(RunEventHandler on_run_event) override { return app->run(std::move(on_run_event)); }
    std::shared_ptr<GtkApp> app;
  };
  return std::make_unique<Owner>(std::move(app));
}

}  // namespace vortan::desktop::webview
