// The node's peer endpoint with its companions: the QUIC endpoint under the node key, the router
// that serves incoming vortan/1 connections with the request server, the relay servers kept in
// step with the relay list, the table of recently seen peers, and the client side that reaches
// another node by its published address (one new connection per exchange). `PeerNet` is shared by
// reference counting and safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/watch.hpp"
#include "net/endpoint_addr.hpp"
#include "net/node_key.hpp"
#include "net/quic/quic.hpp"
#include "net/relay_client/relay_set.hpp"
#include "net/relays.hpp"
#include "net/server.hpp"
#include "net/wire.hpp"
#include "store/config/config.hpp"

namespace vortan::net::quic {

// The relays' QUIC port, as relay entries carry it.
inline constexpr std::uint16_t kRelayQuicPort = 7842;
// A peer counts as seen for this long after its last connection.
inline constexpr std::chrono::seconds kPeerWindow{300};

// A monotonic reading; tests replace it to move time.
using MonotonicClock = std::function<std::chrono::steady_clock::duration()>;

// Remote endpoint ids with the monotonic time of their last established connection, in either
// direction. Safe to use from any thread; every critical section is one insertion or one
// prune-and-count.
class PeersTable {
 public:
  explicit PeersTable(MonotonicClock clock);

  void touch(const EndpointId& id);
  // Forgets every peer last seen 300 whole seconds ago or more, and counts the rest.
  std::uint64_t prune_and_count();
  // The same prune, then the peers left in ascending order.
  std::vector<EndpointId> prune_and_list();

 private:
  // Requires: mutex_ held.
  void prune(std::chrono::steady_clock::duration now);

  MonotonicClock clock_;
  std::mutex mutex_;  // guards seen_
  std::map<EndpointId, std::chrono::steady_clock::duration> seen_;
};

// The protocol handler registered for "vortan/1".
struct VortanHandler {
  std::shared_ptr<ShardHandler> handler;
  std::shared_ptr<PeersTable> peers;
  std::shared_ptr<const runtime::Clock> clock;  // of the exchanges' time limits; the system's when empty
};

// Settings that tests change; the node runs with the defaults.
struct PeerNetOptions {
  QuicSettings quic;
  MonotonicClock clock;  // steady_clock when empty
  // The clock of the relays' reconnection delays; the system's when empty.
  std::shared_ptr<const runtime::Clock> relay_clock;
  // The clock of the served exchanges' time limits; the system's when empty.
  std::shared_ptr<const runtime::Clock> serve_clock;
  // Send lanes (see PeerNet::send_lanes); none given: default_send_lanes().
  std::optional<std::size_t> send_lanes;
};

// Send lanes of a node on this machine: a quarter of its processors, at most kMaxSendLanes, none
// below four processors (there the packet threads would only take turns on the same cores).
inline constexpr std::size_t kMaxSendLanes = 4;
std::size_t default_send_lanes();

class RelayPath;
class ForeignRelays;

// A peer of the peers table and the path its connection uses now; none without a live connection.
struct PeerStatus {
  EndpointId id{};
  std::optional<PeerPath> path;

  friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

// "relay", "direct" or "none".
std::string_view path_label(std::optional<PeerPath> path);

// The STUN servers among the ICE servers' URLs: "stun:host" or "stun:host:port" (port 3478 when
// none), with a bracketed IPv6 address or a name; other schemes and malformed URLs are left out.
std::vector<std::pair<std::string, std::uint16_t>> stun_hosts(const Relays& list);

}  // namespace vortan::net::quic

namespace vortan::runtime {
class TaskSet;
}

namespace vortan::net::quic {

class PeerNet {
 public:
  PeerNet(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<PeersTable> peers,
          std::optional<std::set<RelayUrl>> applied_relays, EndpointId id);
  // Closes the endpoint: open connections get code 0 and "done", the router stops.
  ~PeerNet();
  PeerNet(const PeerNet&) = delete;
  PeerNet& operator=(const PeerNet&) = delete;

  // Serves incoming vortan/1 connections with the handler on the executor, until the endpoint
  // closes; the router is this object's task and is aborted with it. Requires: called once, by
  // start(), on an endpoint that accepts the ALPN "vortan/1".
  void start_router(boost::asio::any_io_executor executor, VortanHandler handler);

  // Connects the relays of the start list, without waiting for them. Requires: called once, by
  // start(), on an endpoint with relays enabled.
  void start_relays(boost::asio::any_io_executor executor, const NodeKey& key, std::shared_ptr<const runtime::Clock> clock);

  // Makes the endpoint's relay map equal to `urls`: additions first, then removals, each in
  // ascending order, each addition waited for until its relay is connected or its first attempt
  // has failed. Nothing at all for an endpoint started with relays disabled.
  runtime::Task<void> apply_relays(std::vector<RelayUrl> urls);

  void touch_peer(const EndpointId& id);
  // Peers seen in the last 300 seconds.
  std::uint64_t peer_count();
  // The same peers, each with the path it uses now.
  std::vector<PeerStatus> peers();

  // Resolves the list's first four STUN servers (stun_hosts) and gives them to the endpoint, which
  // asks them for its public address. A name that does not resolve is left out.
  runtime::Task<void> apply_stun_servers(const Relays& list);
  // Whether a relay connection works now.
  bool relay_reachable() const;
  // The dialling targets of the address's relays that this endpoint holds.
  std::vector<PathTarget> relay_targets(const EndpointAddr& addr) const;
  // Every dialling target of the address, in the order they are tried: the relays of the node's
  // own set, then relays beyond it (opened for the dial, within ForeignRelays' caps, and only with
  // relays enabled), then the direct addresses that a socket of this endpoint can reach.
  runtime::Task<std::vector<PathTarget>> dial_targets(const EndpointAddr& addr) const;
  // The relays beyond the node's own set that are open now for dials.
  std::vector<RelayUrl> foreign_relays() const;

  // The relays given so far; none when relays are disabled.
  std::optional<std::set<RelayUrl>> applied_relays() const;
  // The relay entries the endpoint holds now, in ascending order.
  std::vector<RelayUrl> relay_map() const;

  // The endpoint's current address: its id, its home relay once one is connected, and the direct
  // addresses of its sockets (the interfaces' addresses for a socket bound to all of them, and the
  // public addresses the STUN servers saw).
  EndpointAddr addr() const;

  QuicEndpoint& endpoint() const { return *endpoint_; }
  const EndpointId& id() const { return id_; }

  // Send lanes: endpoints of their own under the node key, each with its own UDP sockets and packet
  // thread, that only dial out and only direct paths. One endpoint's packet thread carries about
  // 700 MB/s however many streams it has, so a node's large transfers to several peers at once go
  // over the lanes (open_bulk_stream), the least busy first; everything else uses the endpoint.
  // Requires: added by start(), before the PeerNet is shared.
  void add_send_lane(std::shared_ptr<QuicEndpoint> lane);
  // The lane with the fewest connections, ties taken in turn; none without lanes.
  std::shared_ptr<QuicEndpoint> pick_send_lane() const;
  const std::vector<std::shared_ptr<QuicEndpoint>>& send_lanes() const { return lanes_; }
  // The direct targets of the address on the lane: the path the endpoint last used with the peer,
  // then the direct addresses the address lists that a socket of the lane can reach.
  std::vector<PathTarget> lane_targets(const QuicEndpoint& lane, const EndpointAddr& addr) const;
  // Peers whose punching found no direct path in time lately (for kKnownDirectFor, at most
  // kMaxKnownDirect of them): their bulk exchanges go over the endpoint at once, without waiting.
  bool missed_direct_path(const EndpointId& id) const;
  void note_missed_direct_path(const EndpointId& id);

  // Closes the endpoint now, as the destructor would. Used at shutdown; idempotent; blocking.
  void close();

 private:
  std::shared_ptr<QuicEndpoint> endpoint_;  // shared with the router's task
  std::shared_ptr<PeersTable> peers_;
  EndpointId id_;
  mutable std::mutex relays_mutex_;  // guards applied_relays_
  std::optional<std::set<RelayUrl>> applied_relays_;
  struct PathOfRelay {
    PathId id = 0;
    std::shared_ptr<RelayPath> path;
  };
  // Adds the relay's path to the endpoint and its connection to the set; the connection, or null
  // when the set already had it.
  std::shared_ptr<relay_client::RelayConnection> add_relay(const RelayUrl& url);
  void remove_relay(const RelayUrl& url);
  void on_relay_datagram(const RelayUrl& relay, const EndpointId& from, std::span<const std::uint8_t> datagram);
  void on_relay_peer_gone(const RelayUrl& relay, const EndpointId& peer);

  std::vector<std::shared_ptr<QuicEndpoint>> lanes_;  // set by start()
  mutable std::atomic<std::size_t> next_lane_{0};
  mutable std::mutex missed_mutex_;  // guards missed_direct_
  std::map<EndpointId, std::chrono::steady_clock::time_point> missed_direct_;
  std::unique_ptr<runtime::TaskSet> router_;  // set once, by start_router
  mutable std::mutex relay_paths_mutex_;  // guards relay_paths_ and next_relay_index_
  std::map<RelayUrl, PathOfRelay> relay_paths_;
  std::uint16_t next_relay_index_ = 1;
  std::shared_ptr<ForeignRelays> foreign_relays_;  // set once, by start_relays
  // Last, so that it goes first: once it is gone no relay hands the endpoint anything.
  std::unique_ptr<relay_client::RelaySet> relay_set_;
};

// Starts the endpoint: the relay mode from `relay_urls` (absent: relays disabled), the node key,
// the UDP sockets (IPv4 on 0.0.0.0:`iroh_port` when it is not 0, on a port the system picks
// otherwise, and IPv6 on a port the system picks when the host has IPv6), and with a request
// handler the ALPN "vortan/1" and the router, whose tasks run on the caller's executor. Without a
// handler incoming connections are refused. Throws NodeError (kind Network) with the bind error.
runtime::Task<std::shared_ptr<PeerNet>> start(std::optional<std::vector<RelayUrl>> relay_urls,
                                              const config::NetworkConfig& network, const NodeKey& key,
                                              std::shared_ptr<ShardHandler> handler, PeerNetOptions options = {});

// Keeps the endpoint's relays in step with the relay list until `cancel` fires or the list's
// publisher is gone.
runtime::Task<void> follow_relays(runtime::WatchReceiver<std::shared_ptr<const Relays>> relays,
                                  std::shared_ptr<PeerNet> net, runtime::CancelToken cancel);

// The router's handling of one incoming connection: records the peer, then serves each stream the
// peer opens on a task of its own (with the handler's own for that peer, ShardHandler::for_peer,
// when it keeps its peers apart), until the connection ends. The router spawns this, and this
// spawns each stream's task, detached: a server's per-connection work has no one to report to (a
// task set would keep every result until joined), and each task holds what it uses. What ends
// them is the connection: closing it, or closing the endpoint (PeerNet::close, the destructor),
// fails the accept that this task waits on and the reads and writes of its streams' tasks.
runtime::Task<void> serve_connection(VortanHandler handler, QuicConnection connection);

// Serves one exchange with the request server; a failed exchange is logged at debug level.
runtime::Task<void> serve_stream(std::unique_ptr<ByteWriter> send, std::unique_ptr<ByteReader> receive,
                                 std::shared_ptr<ShardHandler> handler,
                                 std::shared_ptr<const runtime::Clock> clock = nullptr);

// One stream to another node, on a connection of its own that the caller owns.
struct StreamTriple {
  QuicConnection connection;
  std::unique_ptr<ByteWriter> send;
  std::unique_ptr<ByteReader> receive;
};

// Connects to the holder of the address's id over the relays and direct addresses it lists
// (PeerNet::dial_targets) and opens one bidirectional stream. Throws NodeError (kind Network) with
// the platform's message.
runtime::Task<StreamTriple> open_stream(std::shared_ptr<PeerNet> net, EndpointAddr addr);

// The same for an exchange that moves a shard: on a send lane when the node has lanes and the peer
// a direct path the lane can reach, raced against open_stream's dial started kDialStagger later, so
// that a peer the lane cannot reach directly is reached as open_stream would. Without a direct path
// known, the endpoint's connection punches for one for up to a second first, and carries the
// exchange itself if it finds none. A connection on a lane has no relay to fall back to: if its
// direct path breaks, the exchange fails.
runtime::Task<StreamTriple> open_bulk_stream(std::shared_ptr<PeerNet> net, EndpointAddr addr);

// One whole exchange: the request line, the end of the send half, the response line, then the
// connection is closed with code 0 and "done" (not awaited). A response with `ok` false is
// returned as it came. Throws NodeError from the stream or the line reader.
runtime::Task<wire::Response> request(std::shared_ptr<PeerNet> net, EndpointAddr addr, wire::Request request);

// The address JSON of the endpoint, with every transport address.
std::string addr_json(const PeerNet& net);
// With only the relay addresses; none while the endpoint has none.
std::optional<std::string> relay_addr_json(const PeerNet& net);

}  // namespace vortan::net::quic
