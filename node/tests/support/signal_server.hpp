// The signalling test server (tools/signal/server.mjs) started on a free loopback port and stopped
// by its process id: it checks a provider's hello with Node's own Ed25519 and plays the handshake a
// test chooses; afterwards the test drives it with commands (send a message, a flood of offers,
// close with a code, stop answering pings). What it reports (connections, hellos, pings, the
// provider's messages) is collected as it arrives.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/relay_server.hpp"
#include "test_support/process.hpp"

namespace vortan::testing {

class SignalServer {
 public:
  struct Options {
    std::string handshake = "normal";  // normal, silent, no-reply, close
    std::optional<std::string> first;  // sent in place of the challenge
    std::optional<std::string> reply;  // sent in place of "ready"
    std::optional<TlsFiles> tls;       // wss on "localhost"
  };

  explicit SignalServer(Options options);
  SignalServer() : SignalServer(Options{}) {}
  ~SignalServer();
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  // "ws://127.0.0.1:{port}{path}", or "wss://localhost:{port}{path}" over TLS.
  std::string url(const std::string& path = "/") const;
  // One command line (see the server); returns once the server has taken it.
  void command(const std::string& line);

  std::vector<nlohmann::json> events() const;
  // The events named `name`.
  std::vector<nlohmann::json> events(const std::string& name) const;
  // Waits until the events satisfy `condition`; false when they do not within `timeout`.
  bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `count` events named `name` have come.
  bool wait_for_count(const std::string& name, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void read_events();

  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
  std::thread reader_;
  mutable std::mutex mutex_;  // guards `events_`
  mutable std::condition_variable changed_;
  std::vector<nlohmann::json> events_;
};

}  // namespace vortan::testing
