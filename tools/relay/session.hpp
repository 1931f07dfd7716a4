// One relay client's session once its upgrade request has been read: the challenge and its signed
// answer, then datagrams to and from the hub until either side ends. It sees its connection only
// through `Connection`, so one copy serves plain TCP and TLS. A session runs on its connection's
// strand; what the sessions share is safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "hub.hpp"
#include "server.hpp"

namespace vortan::tools::relay {

// From the TCP accept until the authentication frame has arrived; also what a replaced connection
// is given to close.
inline constexpr auto kHandshakeTime = std::chrono::seconds(10);

// The close codes the server sends (RFC 6455, section 7.4.1).
enum class CloseCode : std::uint16_t {
  GoingAway = 1001,
  PolicyError = 1008,
};

// One accepted connection whose HTTP request asked for the relay's WebSocket; websocket.cpp
// implements it over Beast. At most one read and one write may be outstanding at a time, and a
// close may overlap a read.
class Connection {
 public:
  virtual ~Connection() = default;

  // "{address}:{port}" of the peer, or "?" when the socket no longer knows it.
  virtual std::string remote() = 0;
  // The Host header of the upgrade request.
  virtual std::string host() = 0;
  // Answers the upgrade; every message from then on is binary and at most kMaxFrameBytes long.
  virtual Task<void> accept() = 0;
  // The next message; its bytes stay valid until the next read. Throws system_error when the
  // connection fails or closes.
  virtual Task<std::span<const std::uint8_t>> read() = 0;
  virtual Task<void> write(std::span<const std::uint8_t> message) = 0;
  // Writes the messages in order, in as few system calls as the socket takes.
  virtual Task<void> write_all(std::span<const Bytes> messages) = 0;
  virtual Task<void> close(CloseCode code, std::string_view reason) = 0;
  // Bounds everything that follows by one deadline on the TCP stream.
  virtual void expires_after(std::chrono::steady_clock::duration time) = 0;
  // Lifts the TCP deadline: from now on the WebSocket's own pings and idle timeout find a dead peer.
  virtual void watch_idle() = 0;
  // Closes the socket at once, which ends the read or write waiting on it.
  virtual void shut() = 0;
};

// What all sessions of one server share, and what each source address holds of it. Connections
// are named by their remote "{address}:{port}", which is unique while they are open. Safe to use
// from any thread.
struct Shared {
  explicit Shared(const Options& configured)
      : options(configured), hub(configured.max_queued_bytes, configured.stalled_client_time) {}

  // Takes a place for a new connection from the source address and its network; false when the
  // source or the network has none left, or the server none and none to make: when every place
  // is taken, a newcomer whose network holds fewer than the largest network gets in, and an
  // authenticated client of that network (of its address that holds most, the newest) is ended.
  bool admit(const std::string& remote, const std::string& source, const std::string& prefix);
  // The connection has authenticated: it no longer counts against its source, and `shut`, safe to
  // call from any thread, ends it when its place goes to a newcomer.
  void authenticated(const std::string& remote, std::function<void()> shut);
  // The connection has ended.
  void ended(const std::string& remote);

  Options options;
  Hub hub;

 private:
  struct Place {
    std::string source;
    std::string prefix;
    std::uint64_t admitted = 0;   // the order of the admissions
    std::function<void()> shut;  // none until authenticated
  };

  // Requires: `mutex_` held.
  void forget_unauthenticated(const std::string& remote);
  // Ends the client whose place goes to a newcomer of `prefix`; false when there is none to end.
  // Requires: `mutex_` held.
  bool make_room(const std::string& prefix);
  // Requires: `mutex_` held.
  void release(std::map<std::string, Place>::iterator place);

  std::mutex mutex_;  // guards the members below
  std::size_t connections_ = 0;
  std::uint64_t admissions_ = 0;
  std::map<std::string, std::string> unauthenticated_;  // remote -> source address
  std::map<std::string, std::size_t> unauthenticated_by_source_;
  std::map<std::string, Place> places_;  // by remote
  std::map<std::string, std::size_t> by_source_;
  std::map<std::string, std::size_t> by_prefix_;
};

// Authenticates the client and relays for it until the connection ends. Throws what the
// connection throws before the client is registered; once registered, the hub always loses it
// again on the way out.
Task<void> serve_session(Connection& connection, Shared& shared);

}  // namespace vortan::tools::relay
