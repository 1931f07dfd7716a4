// A running application for the shell's tests: it keeps the events, message boxes, exit requests
// and dialogs asked of it, answers each dialog from the answer the test scripted, and runs the
// shell's tasks on a runtime of the test's. Safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "webview/app_handle.hpp"

namespace vortan::test_support {

class RecordingApp final : public desktop::webview::AppHandle {
 public:
  // How the next dialogs answer.
  struct Choose {
    std::filesystem::path path;
  };
  struct Cancel {};
  struct NotLocal {
    std::string text;  // the facility's text
  };
  struct GoAway {};      // the dialog is gone without answering
  struct NoFacility {};  // the dialog facility was not registered
  using PickScript = std::variant<Choose, Cancel, NotLocal, GoAway, NoFacility>;

  struct MessageBox {
    std::string title;
    std::string message;
    desktop::webview::MessageKind kind;
  };

  explicit RecordingApp(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Records the event; a name with characters other than letters, digits and "-/:_" is refused
  // with std::invalid_argument, as the real application refuses it.
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void request_exit(int code) override;
  void message_box(std::string title, std::string message, desktop::webview::MessageKind kind) override;
  void pick(desktop::webview::PickKind kind, std::function<void(std::optional<std::filesystem::path>)> done,
            std::function<void(std::string)> on_error) override;
  boost::asio::any_io_executor executor() override { return executor_; }

  void script_pick(PickScript answer);

  std::vector<std::pair<std::string, nlohmann::json>> events() const;
  std::vector<MessageBox> message_boxes() const;
  std::vector<int> exit_requests() const;
  std::vector<desktop::webview::PickKind> picks() const;

 private:
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;  // guards the members below
  PickScript pick_script_ = Cancel{};
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<MessageBox> message_boxes_;
  std::vector<int> exit_requests_;
  std::vector<desktop::webview::PickKind> picks_;
};

}  // namespace vortan::test_support
