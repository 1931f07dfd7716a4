/*
 * Appending and copying take the same lock, so a test can read a whole snapshot while other
 * threads still emit.
 */
#include "support/recording_sink.hpp"

namespace vortan::test_support {

void RecordingSink::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard held(mutex_);
  events_.emplace_back(std::string(event), payload);
}

std::vector<std::pair<std::string, nlohmann::json>> RecordingSink::events() const {
  std::lock_guard held(mutex_);
  return events_;
}

}  // namespace vortan::test_support
