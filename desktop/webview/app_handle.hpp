// What the desktop shell's own code uses of the running web-view application: events to the page,
// exit requests, the native dialogs, the runtime its tasks run on and the managed state looked up
// by type. The GTK application implements it; every member is safe to call from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace vortan::desktop::webview {

enum class MessageKind { info, warning, error };
enum class PickKind { file, folder };

// The dialog facility was not registered when the application was built, or a dialog could not be
// shown.
class DialogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Objects registered once while the application is built and looked up by their type afterwards.
class ManagedState {
 public:
  // Registers `value` as the one object of type T. Registering a type twice keeps the first.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    objects_.try_emplace(std::type_index(typeid(T)), std::move(value));
  }

  // The object of type T. Looking up a type nobody registered is a programming error:
  // std::logic_error.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(std::type_index(typeid(T)));
    if (found == objects_.end()) throw std::logic_error("no managed state of this type");
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;  // guards `objects_`
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends the event to every web view of the application; the page's listeners of that name
  // receive the payload. Event names are letters, digits and "-/:_"; any other name throws
  // std::invalid_argument with the shell's text. Nothing is queued for a page that is not loaded.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // Asks the event loop to exit with `code`. The request reaches the run-event handler as an exit
  // request carrying that code; when the loop no longer runs, the process ends with `code` at once.
  virtual void request_exit(int code) = 0;

  // Shows a native message box on the main thread with the facility's default buttons and returns
  // without waiting for the user. Throws DialogError without the dialog facility.
  virtual void message_box(std::string title, std::string message, MessageKind kind) = 0;

  // Opens the system's open dialog for one file or one folder (no title, filter or starting
  // folder) on the main thread and returns at once; `done` is called once, on the main thread,
  // with the chosen local path, or nothing when the dialog was cancelled or closed. A chosen entry
  // that is not a local path calls `on_error` with the facility's text instead. Throws DialogError
  // without the dialog facility.
  virtual void pick(PickKind kind, std::function<void(std::optional<std::filesystem::path>)> done,
                    std::function<void(std::string)> on_error) = 0;

  // The asynchronous runtime the shell's tasks run on (multi-threaded; blocking work goes to the
  // runtime's blocking pool).
  virtual boost::asio::any_io_executor executor() = 0;

  ManagedState& managed() { return managed_; }

 private:
  ManagedState managed_;
};

}  // namespace vortan::desktop::webview
