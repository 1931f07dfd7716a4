/*
 * Holds a page call open while `sink_` is non-empty; answering takes the sink out before calling
 * it, so a second answer finds nothing to call.
 */
#include "webview/invocation.hpp"

namespace vortan::desktop::webview {

Reply::Reply(Sink sink) : sink_(std::move(sink)) {}

// A moved-from std::function has an unspecified value, so clearing it keeps the source's
// destructor from failing the call.
Reply::Reply(Reply&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sink_) sink_(false, "the command ended without an answer");
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) sink_(false, "the command ended without an answer");
}

void Reply::resolve(nlohmann::ordered_json value) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(true, std::move(value));
}

void Reply::reject(nlohmann::ordered_json error) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(false, std::move(error));
}

}  // namespace vortan::desktop::webview
