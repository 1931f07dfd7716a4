// The browser-wallet bridge as the control port serves it, for tests: a bridge service whose
// session clock the test moves by hand, the control port's server with the two bridge routes on a
// free port of 127.0.0.1, a runtime that serves it, and a raw HTTP client that sends exactly the
// bytes a test writes (a wrong Host, no Origin, a broken body). Safe to use from the test's thread
// while the runtime serves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "features/metamask_bridge/service.hpp"
#include "http/server.hpp"

namespace vortan::test_support {

struct RawReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(std::string_view lower_name) const;
};

// Sends `request` as written on a new connection to 127.0.0.1:`port` and reads the reply until
// the server closes (requests should say "Connection: close"). Throws std::runtime_error when the
// connection fails or the reply does not read.
RawReply raw_http(std::uint16_t port, const std::string& request);
// A connected socket to 127.0.0.1:`port`, for tests that hold connections open; -1 on failure.
int connect_loopback(std::uint16_t port);
// Whether this process holds a socket listening on TCP `port`. Unlike a connection attempt, the
// answer is about this process alone: another program may take the port once it is let go.
bool holds_listener(std::uint16_t port);

// A browser opener whose behaviour the test sets: the addresses it was asked to open, and what
// it does with each (nothing by default).
class ScriptedBrowser final : public features::metamask_bridge::BrowserOpener {
 public:
  using Action = std::function<void(const std::string& url)>;
  void open(const std::string& url) const override;
  void set_action(Action action);
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;  // guards action_ and opened_
  Action action_;
  mutable std::vector<std::string> opened_;
};

// The token of a bridge page address.
std::string token_of(const std::string& url);

class BridgeFixture {
 public:
  explicit BridgeFixture(std::shared_ptr<const runtime::Clock> clock = std::make_shared<runtime::SystemClock>(),
                         http::ServerLimits limits = {});
  ~BridgeFixture();

  std::uint16_t port() const { return port_; }
  features::metamask_bridge::BridgeService& bridge() { return *bridge_; }
  const std::shared_ptr<features::metamask_bridge::BridgeService>& shared_bridge() const { return bridge_; }
  ScriptedBrowser& browser() { return *browser_; }
  runtime::Runtime& runtime() { return runtime_; }
  http::Server& server() { return *server_; }
  // Moves the sessions' monotonic time on.
  void age(std::chrono::milliseconds by) { offset_ += by.count(); }

  // GET /bridge/{token} with the Host header given (none when empty).
  RawReply get_page(const std::string& token, const std::string& host) const;
  // POST /bridge/{token}/result; headers as whole lines without their line ends.
  RawReply post_result(const std::string& token, const std::string& body, const std::vector<std::string>& headers) const;
  // The headers of a post the page itself would send.
  std::vector<std::string> page_headers() const;
  std::string host() const;

 private:
  runtime::Runtime runtime_{2};
  std::shared_ptr<ScriptedBrowser> browser_ = std::make_shared<ScriptedBrowser>();
  std::atomic<std::int64_t> offset_{0};
  std::shared_ptr<features::metamask_bridge::BridgeService> bridge_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  runtime::CancelToken stop_;
  std::future<void> serving_;
};

}  // namespace vortan::test_support
