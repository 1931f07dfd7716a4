// The node's half of the browser-wallet bridge: the pending bridge sessions, each bound to a page
// of the control port by a random token; opening that page in the browser; waiting for what the
// page posts back. The MetaMask sender turns every signature and transaction into one session; the
// control port's bridge routes serve the page and deliver the result.
//
// BridgeService is safe to use from any thread and task. It has two short locks, one over the
// port and one over the session table, never held together nor across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sentences.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/oneshot.hpp"
#include "chain/types.hpp"
#include "features/metamask_bridge/ports.hpp"
#include "features/metamask_bridge/types.hpp"

namespace vortan::features::metamask_bridge {

// The host name under which the browser reaches the control port; the page address, the Host
// check and the Origin check all use it.
inline constexpr std::string_view kLoopbackHost = "localhost";

inline constexpr std::string_view kBridgeNotRunningText = sentence::kBridgeNotRunning;
inline constexpr std::string_view kBrowserTimeoutText = sentence::kBrowserTimedOut;

// "http://localhost:{port}": the origin of the bridge pages.
std::string page_origin(std::uint16_t port);

struct BridgeOptions {
  // The monotonic time by which sessions age.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  // A session is live while its age is below this; a waiter gives up after it (on the clock).
  std::chrono::milliseconds session_life{std::chrono::seconds(300)};
};

struct OpenedSession {
  std::string url;
  runtime::OneShotReceiver<BridgeResult> reply;
  // Of a session opened to be answered: the page that posted its result is told this text as a
  // refusal, or that the result was taken once this is dropped unsent.
  std::optional<runtime::OneShotSender<std::string>> refusal;
};

// What became of a posted result.
struct Delivery {
  bool delivered = false;  // a live session's waiter received it
  // Of a session opened to be answered: its waiter's refusal, if it refuses.
  std::optional<runtime::OneShotReceiver<std::string>> refusal;
};

// A page that waits for the user, as the window shows it: what it asks ("metamask_connect",
// "metamask_tx" or "metamask_sign") and its address, which the user may open by hand.
struct WaitingPage {
  std::string kind;
  std::string url;
  friend bool operator==(const WaitingPage&, const WaitingPage&) = default;
};

class BridgeService {
 public:
  BridgeService(std::shared_ptr<const BrowserOpener> browser, std::shared_ptr<const runtime::Clock> clock,
                BridgeOptions options = {});

  // Records the control port, once it is bound. 0 means the bridge is not running.
  void set_port(std::uint16_t port);
  std::uint16_t port() const;

  // A new session under a fresh token: its page address and the end on which its result arrives,
  // and with `answered` the end through which its waiter may refuse the result to the page.
  // Coded NotReady kBridgeNotRunningText while no port is registered.
  OpenedSession open_session(BridgeRequest request, bool answered = false);

  // Opens a session's page in the default browser (on the blocking pool). A browser that cannot be
  // opened is logged, with the token masked, and not reported: the user may open the address by
  // hand. Never fails. The task holds what it needs: it may outlive the service.
  runtime::Task<void> open_in_browser(std::string url) const;

  // One whole exchange: a session, its page opened in the browser (a browser that cannot be opened
  // is logged and waited for anyway: the user may open the logged address by hand), then the
  // result. A posted error comes back as Coded Unauthorized with its message; no result within
  // the session's life as Coded NotReady kBrowserTimeoutText. A request whose caller gives it up
  // before it ends is withdrawn (see withdraw).
  //
  // `withdraw`, when it fires, takes the page away (it can no longer be read, so no new
  // confirmation can start) but goes on waiting for the rest of the session's life: a user who
  // already confirmed in the wallet gets a result that must not be lost (a transaction's hash).
  runtime::Task<std::pair<std::string, BridgeResult>> request_in_browser(
      BridgeRequest request, std::optional<runtime::CancelToken> withdraw = std::nullopt);

  // A copy of the request of the live session of the token; none for an unknown or expired one.
  // Tokens are compared in constant time.
  std::optional<BridgeRequest> page_session(std::string_view token) const;

  // Ends the session of the token and hands it the result; true only when a live session's waiter
  // received it. Whatever the outcome, the token's session is gone afterwards.
  bool deliver_result(std::string_view token, BridgeResult result);
  // deliver_result, with the end on which an answered session's waiter tells its verdict.
  Delivery deliver(std::string_view token, BridgeResult result);

  // Ends the session of the page address's token without a result: its page can no longer be
  // read, and a result posted to it afterwards is refused. Nothing for an unknown one.
  void withdraw(std::string_view url);

  // Sessions in the table, expired ones included until they are purged.
  std::size_t session_count() const;

  // The live pages not withdrawn, oldest first. Their addresses hold the tokens: they are for the
  // user's own window, never for a log.
  std::vector<WaitingPage> waiting_pages() const;
  // Moves whenever a session opens, ends or is withdrawn; read without a lock.
  std::uint64_t changes() const { return changes_.load(std::memory_order_relaxed); }

 private:
  struct Session {
    BridgeRequest request;
    std::chrono::steady_clock::time_point created;
    runtime::OneShotSender<BridgeResult> reply;
    // Its page taken away while its waiter still takes a result.
    bool withdrawn = false;
    std::optional<runtime::OneShotReceiver<std::string>> refusal;
  };
  using Table = std::map<std::string, Session, std::less<>>;

  bool live(const Session& session) const;
  // Takes the page of the address's token away and leaves its session waiting for a result.
  void hide_page(std::string_view url);
  // Hides the page once `withdraw` fires, then waits until the race that holds it is decided.
  static runtime::Task<void> hide_when_withdrawn(BridgeService* bridge, std::string url,
                                                 runtime::CancelToken withdraw);
  // The entry whose token equals `token`, looked up without an early exit on a match.
  Table::iterator find(std::string_view token) const;

  std::shared_ptr<const BrowserOpener> browser_;
  std::shared_ptr<const runtime::Clock> clock_;
  BridgeOptions options_;
  mutable std::mutex port_mutex_;  // guards port_
  std::uint16_t port_ = 0;
  mutable std::mutex sessions_mutex_;  // guards sessions_
  mutable Table sessions_;
  std::atomic<std::uint64_t> changes_{0};
};

namespace service {

// The account a connect result names, checked: Chain "The MetaMask bridge returned no account."
// for a result of another kind, "The MetaMask bridge returned an invalid account address." for a
// text that is not a 20-byte address.
chain::Address connected_address(const BridgeResult& result);

// The page address with its token replaced by "…", for logs.
std::string masked_url(std::string_view url);

}  // namespace service
}  // namespace vortan::features::metamask_bridge
