// The node's connection to one relay server: it connects, proves the node key, then sends and
// receives datagrams by peer id, and reconnects when the connection fails, waiting 1 s, then twice
// as long after each failed attempt, up to 60 s, on the runtime clock. Safe to use from any thread;
// the events run on the connection's own strand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/platform/name_lookup.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/watch.hpp"
#include "net/endpoint_addr.hpp"
#include "net/node_key.hpp"
#include "net/relay_url.hpp"

namespace vortan::net::relay_client {

namespace asio = boost::asio;

inline constexpr runtime::Duration kFirstRetry{1'000};
inline constexpr runtime::Duration kMaxRetry{60'000};
// A ping goes out this often; a connection that has heard nothing for two intervals is dropped.
inline constexpr runtime::Duration kKeepAlive{15'000};

// What the relays hand to their owner. Called on a connection's strand, never after its close()
// has returned; must not block or close the connection.
struct RelayEvents {
  std::function<void(const RelayUrl& relay, const EndpointId& from, std::span<const std::uint8_t> datagram)> datagram;
  // The relay has no connection for `peer`, to which a datagram was just sent.
  std::function<void(const RelayUrl& relay, const EndpointId& peer)> peer_gone;
};

struct RelayStatus {
  bool connected = false;   // authenticated, datagrams flow
  std::uint64_t attempts = 0;  // connection attempts begun
  std::uint64_t ended = 0;     // attempts that failed or whose connection was lost

  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

// Where the node's relay connections run: one thread of their own, started on first use and joined
// at exit. A relayed transfer is one WebSocket message per datagram; on an io_context that several
// threads share, almost every read and write completion woke another thread, and the switching took
// most of the transfer's processor time (a 64 MiB put through a relay cost the receiver 6.4
// processor-seconds on the node's runtime, 1.9 on a thread of its own, and went three times faster).
asio::any_io_executor connection_executor();

class RelayConnection {
 public:
  // Starts connecting at once. `named_by`: who chose the relay, whose budget of name look-ups
  // its host counts against.
  RelayConnection(asio::any_io_executor executor, RelayUrl url, std::shared_ptr<const net::NodeKey> key,
                  std::shared_ptr<const runtime::Clock> clock, RelayEvents events, platform::LookupParty named_by);
  // Closes the connection.
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  const RelayUrl& url() const;

  // Queues the datagram for `to`. False, and the datagram dropped, while not connected or when the
  // queue is full: datagrams are never held back for a later connection. Requires: at most
  // kMaxDatagramBytes bytes.
  bool send(const EndpointId& to, std::span<const std::uint8_t> datagram);

  RelayStatus status() const;
  runtime::WatchReceiver<RelayStatus> subscribe() const;
  // Completes once the connection is up or its first attempt has failed.
  runtime::Task<void> settled() const;

  // Stops reconnecting and closes the connection. Idempotent.
  void close();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace vortan::net::relay_client
