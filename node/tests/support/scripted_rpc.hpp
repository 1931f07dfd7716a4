// A JSON-RPC endpoint for fault tests: an HTTP/1.1 server on 127.0.0.1 that answers each request
// with what the test's script says, keeps connections alive, and can leave a request unanswered.
// The script runs on the server's connection threads; the accessors are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vortan::test_support {

class ScriptedRpcServer {
 public:
  // The reply body for a request, or none to never answer it (the connection stays open until
  // the server stops).
  using Script = std::function<std::optional<std::string>(const nlohmann::json& request)>;

  explicit ScriptedRpcServer(Script script);
  ~ScriptedRpcServer();
  ScriptedRpcServer(const ScriptedRpcServer&) = delete;
  ScriptedRpcServer& operator=(const ScriptedRpcServer&) = delete;

  // "http://127.0.0.1:{port}/rpc".
  std::string url() const;
  std::size_t connections() const;
  // The methods asked for so far, in order of arrival.
  std::vector<std::string> methods() const;

  // Reply bodies for a request.
  static std::string result(const nlohmann::json& request, const nlohmann::json& value);
  static std::string error(const nlohmann::json& request, int code, const std::string& message);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vortan::test_support
