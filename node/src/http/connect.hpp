// Opening a connection to an origin: name resolution, TCP and, for https, TLS checked against the
// system's certificate store and the host (http/tls.hpp), all under one deadline. The one place
// that does this for the node's clients, the HTTP exchange and the relay client alike, and the only
// place that knows the plain and TLS streams: the rest sees a Connection. Safe to call from any
// thread; each call opens its own connection.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/platform/name_lookup.hpp"
#include "base/runtime/task.hpp"
#include "http/connection.hpp"
#include "http/exchange.hpp"

namespace vortan::http {

// Why opening a connection failed: the stage, the networking's own code (none when OpenSSL refused
// the server name, which what() then tells), and whether the deadline ended it.
class ConnectError : public std::runtime_error {
 public:
  ConnectError(ExchangeError::Stage stage, boost::system::error_code code, bool deadline_passed,
               const std::string& message)
      : std::runtime_error(message), stage_(stage), code_(code), deadline_passed_(deadline_passed) {}

  ExchangeError::Stage stage() const noexcept { return stage_; }
  const boost::system::error_code& code() const noexcept { return code_; }
  bool deadline_passed() const noexcept { return deadline_passed_; }

 private:
  ExchangeError::Stage stage_;
  boost::system::error_code code_;
  bool deadline_passed_;
};

// Ends a connect in progress from outside: the stage under way is cut short (it fails with
// operation_aborted) and no later stage begins. Not thread-safe: use it on the connecting executor.
class ConnectAbort {
 public:
  void abort() {
    requested_ = true;
    if (stop_stage_) stop_stage_();
  }
  bool requested() const { return requested_; }
  // What ends the stage under way; empty between stages.
  void during(std::function<void()> stop_stage) { stop_stage_ = std::move(stop_stage); }

 private:
  bool requested_ = false;
  std::function<void()> stop_stage_;
};

struct ConnectOptions {
  // Reads the system's certificate store for this connection, so that a store changed since the
  // process's first TLS connection is seen; otherwise the store loaded then serves.
  bool fresh_certificate_store = false;
  ConnectAbort* abort = nullptr;  // Requires: outlives the connect
  // Sends every write at once (TCP_NODELAY) rather than holding small ones back until the bytes
  // before them are acknowledged: for a stream of small messages whose timing matters, like a
  // relay's datagrams.
  bool no_delay = false;
  // Who chose the host: the budget of name look-ups its resolution counts against.
  platform::LookupParty lookup_party = platform::LookupParty::Own;
};

// The failure of a connect whose name was not looked up because its party's look-ups in flight
// were at their bound (a ConnectError at the Resolve stage without a code).
inline constexpr const char* kLookupRefusedText = "too many name look-ups under way";

// A connection ready for use, on the caller's executor. Throws ConnectError at the stage that
// failed; a cancellation of the caller passes as operation_aborted in the ConnectError's code.
// Requires: the caller's executor runs one handler at a time (a strand or a one-thread context),
// since the deadline's timer and the abort run beside the stages.
runtime::Task<std::unique_ptr<Connection>> open_connection(const Origin& origin,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           ConnectOptions options = {});

// open_connection as the HTTP exchange reports it: ExchangeError at the stage that failed, the
// caller's cancellation as the runtime's operation_aborted. Requires: as open_connection.
runtime::Task<std::unique_ptr<Connection>> connect(const Origin& origin,
                                                   std::chrono::steady_clock::time_point deadline);

}  // namespace vortan::http
