// One call of a named command from the page: its name, its argument (a JSON object, or raw bytes)
// and the channel through which the page's pending call is completed. Safe to move to any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vortan::desktop::webview {

// Completes the page's call once; later completions are ignored. A reply dropped without either
// fails the call with "the command ended without an answer". The value reaches the page with its
// keys in the value's own order: a sorted json stays sorted, an ordered_json keeps its order.
class Reply {
 public:
  using Sink = std::function<void(bool ok, nlohmann::ordered_json value)>;

  Reply() = default;
  explicit Reply(Sink sink);
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // The call succeeds with `value`.
  void resolve(nlohmann::ordered_json value);
  // The call fails with `error`: the {code, message} object, or a plain text.
  void reject(nlohmann::ordered_json error);

 private:
  Sink sink_;
};

struct Invocation {
  std::string command;
  // The argument object as the page sent it, or the raw bytes of a bytes payload.
  std::variant<nlohmann::json, std::vector<std::uint8_t>> args = nlohmann::json::object();
  Reply reply;
};

}  // namespace vortan::desktop::webview
