/*
 * Events, exit requests, message boxes and dialogs are appended to lists under one mutex instead
 * of reaching a window, and the getters return copies of those lists. A dialog is answered from
 * the stored script, on the calling thread and before `pick` returns. A test therefore calls
 * `script_pick` first, runs the code, then reads the records.
 */
#include "shell/support/recording_app.hpp"

#include <algorithm>
#include <stdexcept>

namespace vortan::test_support {

namespace {

// `all_of` is true for an empty range, so emptiness is tested apart. "a:b/1" passes, "a.b" fails
// at the dot.
bool allowed_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

}  // namespace

void RecordingApp::emit(std::string_view event, const nlohmann::json& payload) {
  // Checked before anything is stored, so a refused name leaves no record.
  if (!allowed_event_name(event)) throw std::invalid_argument("invalid event name: " + std::string(event));
  std::lock_guard held(mutex_);
  events_.emplace_back(std::string(event), payload);
}

void RecordingApp::request_exit(int code) {
  std::lock_guard held(mutex_);
  exit_requests_.push_back(code);
}

void RecordingApp::message_box(std::string title, std::string message, desktop::webview::MessageKind kind) {
  std::lock_guard held(mutex_);
  message_boxes_.push_back({std::move(title), std::move(message), kind});
}

void RecordingApp::pick(desktop::webview::PickKind kind, std::function<void(std::optional<std::filesystem::path>)> done,
                        std::function<void(std::string)> on_error) {
  PickScript answer;
  {
    std::lock_guard held(mutex_);
    // Copied, not moved: the same script answers later dialogs until it is replaced.
    answer = pick_script_;
    if (std::holds_alternative<NoFacility>(answer)) throw desktop::webview::DialogError("the dialog facility is not registered");
    picks_.push_back(kind);
  }
  // The lock is released by now, so a callback may call this object again without deadlocking on
  // the mutex.
  if (auto* choose = std::get_if<Choose>(&answer)) {
    done(choose->path);
  } else if (std::holds_alternative<Cancel>(answer)) {
    done(std::nullopt);
  } else if (auto* not_local = std::get_if<NotLocal>(&answer)) {
    on_error(not_local->text);
  }
  // GoAway: both callbacks are dropped unanswered.
}

void RecordingApp::script_pick(PickScript answer) {
  std::lock_guard held(mutex_);
  pick_script_ = std::move(answer);
}

std::vector<std::pair<std::string, nlohmann::json>> RecordingApp::events() const {
  std::lock_guard held(mutex_);
  return events_;
}

std::vector<RecordingApp::MessageBox> RecordingApp::message_boxes() const {
  std::lock_guard held(mutex_);
  return message_boxes_;
}

std::vector<int> RecordingApp::exit_requests() const {
  std::lock_guard held(mutex_);
  return exit_requests_;
}

std::vector<desktop::webview::PickKind> RecordingApp::picks() const {
  std::lock_guard held(mutex_);
  return picks_;
}

}  // namespace vortan::test_support
