// An event sink for tests: it keeps every event emitted through it, in order, and answers
// is_live as the test made it. Safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/events/sink.hpp"

namespace vortan::test_support {

class RecordingSink final : public api::events::EventSink {
 public:
  explicit RecordingSink(bool live = true) : live_(live) {}

  void emit(std::string_view event, const nlohmann::json& payload) override;
  bool is_live() const override { return live_; }

  // The events so far: name and value.
  std::vector<std::pair<std::string, nlohmann::json>> events() const;

 private:
  const bool live_;
  mutable std::mutex mutex_;  // guards events_
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace vortan::test_support
