// The relays that peers' addresses name beyond the node's own relay set: a connection to such a
// relay is opened when a dial needs it and closed once no datagram has crossed it for a minute.
// Anyone may publish an address, so few such relays are open at once and one address can take only
// part of them. Safe to use from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "net/endpoint_addr.hpp"
#include "net/node_key.hpp"
#include "net/quic/quic.hpp"
#include "net/relay_url.hpp"

namespace vortan::net::relay_client {
class RelaySet;
}

namespace vortan::net::quic {

class RelayPath;

// Relays open at once for dials, over all addresses.
inline constexpr std::size_t kMaxForeignRelays = 4;
// The relays of one address that a dial uses: the first ones it names beyond the node's own.
inline constexpr std::size_t kMaxForeignRelaysPerAddress = 2;
// A relay that has carried no datagram for this long is closed. Longer than a connection's idle
// time-out, so that no live connection loses its relay.
inline constexpr std::chrono::seconds kForeignRelayIdle{60};
// How often the idle relays are looked for, while any is open.
inline constexpr runtime::Duration kForeignRelaySweep{10'000};
// How long a dial waits for newly opened relays to connect before it starts without them (the
// handshake's packets sent again then find them).
inline constexpr runtime::Duration kForeignRelaySettle{1'000};

class ForeignRelays : public std::enable_shared_from_this<ForeignRelays> {
 public:
  // Relays for which `is_own` holds belong to the node's own set and are never opened here.
  // `clock` measures idleness and the wait for a new relay.
  ForeignRelays(std::shared_ptr<QuicEndpoint> endpoint, boost::asio::any_io_executor executor,
                std::shared_ptr<const NodeKey> key, std::shared_ptr<const runtime::Clock> clock,
                std::function<bool(const RelayUrl&)> is_own);
  // Closes every connection.
  ~ForeignRelays();
  ForeignRelays(const ForeignRelays&) = delete;
  ForeignRelays& operator=(const ForeignRelays&) = delete;

  // Dialling targets for `peer` through the first kMaxForeignRelaysPerAddress of `relays`: a relay
  // open already is used as it is; another is opened while fewer than kMaxForeignRelays are, and
  // waited for, at most kForeignRelaySettle in all, until it is connected or its first attempt has
  // failed. A relay beyond the caps is left out.
  runtime::Task<std::vector<PathTarget>> targets(const EndpointId& peer, std::vector<RelayUrl> relays);

  // Closes the relay's connection if one is open: the node's own set has taken the relay over.
  void drop(const RelayUrl& url);
  // Closes every relay idle for kForeignRelayIdle; whether any is left open.
  bool close_idle();
  // The relays open now, in ascending order.
  std::vector<RelayUrl> urls() const;
  // Closes every connection; later dials get no targets. Idempotent.
  void close();

 private:
  struct Entry {
    PathId id = 0;
    std::shared_ptr<RelayPath> path;
    std::shared_ptr<std::atomic<std::uint64_t>> last_active;  // clock seconds of the last datagram
  };

  void on_datagram(const RelayUrl& relay, const EndpointId& from, std::span<const std::uint8_t> datagram);
  void on_peer_gone(const RelayUrl& relay, const EndpointId& peer);
  // Removes the entry's path from the endpoint and closes its connection. Requires: not holding mutex_.
  void release(const RelayUrl& url, const Entry& entry);
  static runtime::Task<void> sweep(std::weak_ptr<ForeignRelays> relays, std::shared_ptr<const runtime::Clock> clock,
                                   runtime::CancelToken stop);

  std::shared_ptr<QuicEndpoint> endpoint_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const runtime::Clock> clock_;
  std::function<bool(const RelayUrl&)> is_own_;
  runtime::CancelToken stop_;  // ends the sweep
  mutable std::mutex mutex_;   // guards the members below
  std::map<RelayUrl, Entry> entries_;
  std::uint16_t next_index_ = 0;
  bool sweeping_ = false;
  bool closed_ = false;
  // Last, so that it goes first: once it is gone no relay hands this object anything.
  std::shared_ptr<relay_client::RelaySet> set_;
};

}  // namespace vortan::net::quic
