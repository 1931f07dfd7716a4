// A JSON-RPC endpoint for fault tests: an HTTP/1.1 server on 127.0.0.1 that answers each request
// with what the test's script says, keeps connections alive, and can leave a request unanswered.
// It takes batches (the script answers each of their requests) and can hold to the limits that
// real endpoints set: a largest batch, a widest log range, a largest log answer; and it can get
// batches wrong the way some do (answers in reverse order, one answer left out).
// The script runs on the server's connection threads; the accessors are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vortan::test_support {

// What a ScriptedRpcServer refuses or gets wrong; none of it unless set.
struct ScriptedRpcLimits {
  // A larger batch is answered with one error object (id null) instead of a list.
  std::optional<std::size_t> max_batch{};
  bool reversed_batches = false;
  // The answer at this position of every batch longer than that is left out.
  std::optional<std::size_t> dropped_answer{};
  // eth_getLogs over more blocks is answered with an error object, without asking the script.
  std::optional<std::uint64_t> max_log_blocks{};
  // eth_getLogs whose answer holds more logs is answered with an error object instead.
  std::optional<std::size_t> max_log_results{};
};

// What happens to one HTTP request on its way, before the script answers it: as real endpoints
// and the networks before them misbehave.
struct HttpFault {
  enum class Kind {
    None,
    Drop,      // the connection is closed without an answer
    Status,    // answered with `status` and a short text, without asking the script
    Truncate,  // the script's answer announced whole but cut off after half, the connection closed
    Stall,     // never answered (until the server stops)
  };
  Kind kind = Kind::None;
  unsigned status = 0;
  std::chrono::milliseconds delay{0};  // before anything else happens
};

class ScriptedRpcServer {
 public:
  // The reply body for a request, or none to never answer it (the connection stays open until
  // the server stops).
  using Script = std::function<std::optional<std::string>(const nlohmann::json& request)>;

  using Limits = ScriptedRpcLimits;

  // Decides the fault of each HTTP request (its JSON, a batch's list included).
  using FaultScript = std::function<HttpFault(const nlohmann::json& request)>;

  explicit ScriptedRpcServer(Script script, Limits limits = {}, FaultScript faults = {});
  ~ScriptedRpcServer();
  ScriptedRpcServer(const ScriptedRpcServer&) = delete;
  ScriptedRpcServer& operator=(const ScriptedRpcServer&) = delete;

  // "http://127.0.0.1:{port}/rpc".
  std::string url() const;
  std::size_t connections() const;
  // The methods asked for so far, in order of arrival (a batch's in its order).
  std::vector<std::string> methods() const;
  // For each HTTP request so far: 0 for a single request, else the number of requests it batched.
  std::vector<std::size_t> batches() const;
  // The Authorization header of each HTTP request so far, "" when it had none.
  std::vector<std::string> authorizations() const;

  // Reply bodies for a request.
  static std::string result(const nlohmann::json& request, const nlohmann::json& value);
  static std::string error(const nlohmann::json& request, int code, const std::string& message);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vortan::test_support
