// The node's QUIC endpoint: connections authenticated in both directions by the nodes' Ed25519 keys,
// bidirectional byte streams on them, and the packet paths that carry their datagrams (the UDP
// sockets, and any other path added later). The endpoint runs its packet work on a thread of its
// own; every handle below is safe to use from any thread and any executor, each stream half by one
// task at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/task.hpp"
#include "net/endpoint_addr.hpp"
#include "net/node_key.hpp"
#include "net/request_rate.hpp"
#include "net/stream.hpp"

namespace vortan::net::quic {

// The only application protocol of the peer network.
inline constexpr std::string_view kAlpn = "vortan/1";

// Limits the endpoint keeps so that no peer can hold unbounded resources.
struct QuicSettings {
  // A connection with no traffic for this long is closed (the smaller of both sides' values).
  std::chrono::milliseconds idle_timeout{30'000};
  // Bidirectional streams a peer may have open at once on one connection.
  std::uint64_t max_streams_per_connection = 64;
  // Established incoming connections held at once. When they are all taken, a newcomer whose
  // holder (its address prefix, then its peer id) holds two fewer than the largest holder, or none
  // at all, gets in, and that holder's idlest connection is closed; otherwise the newcomer is
  // refused. One source or one peer takes only a part of them, so that others still get in.
  std::size_t max_incoming_connections = 256;
  // Incoming connections from one source: an IPv4 address, an IPv6 /64 network, or one peer's
  // address on a relay path.
  std::size_t max_incoming_per_source = 64;
  // Incoming connections from one address prefix: an IPv4 /24 or an IPv6 /48 network, so that a
  // host with a handful of addresses holds no more than one with a single address does by much.
  // A prefix at its share still takes max_handshakes_per_source handshakes beyond it, and a key of
  // the prefix that holds less than another there takes the place of one of that key's, as when
  // every slot is taken.
  // Relay paths, whose peers cannot be told apart by address, are not capped here: the relay
  // server caps its clients by address, and eviction keeps them fair among themselves.
  std::size_t max_incoming_per_prefix = 96;
  // Established incoming connections of one peer id; a connection past it is refused once its
  // handshake has proven the id.
  std::size_t max_incoming_per_peer = 32;
  // Incoming handshakes in progress, in total and from one source.
  std::size_t max_incoming_handshakes = 64;
  std::size_t max_handshakes_per_source = 16;
  // From this many incoming handshakes in progress on, a first packet without a Retry token is
  // answered with a Retry, so that only a dialler that receives at its source address gets state.
  // A handshake with a token is held to its source's share only: when every handshake slot is
  // taken, the oldest handshake of the source holding most gives way to it.
  std::size_t retry_after_handshakes = 16;
  // An incoming handshake not complete within this time is dropped.
  std::chrono::milliseconds incoming_handshake_timeout{5'000};
  // The protocol accepted from dialling peers; none refuses every incoming connection.
  std::optional<std::string> accept_alpn;
  // The protocol offered when dialling.
  std::string dial_alpn = std::string(kAlpn);
  // Outgoing handshakes in progress at once, over every connect; a connect waits for a free one.
  std::size_t max_outgoing_handshakes = 64;
  // How fast a peer may open streams, by its proven id (so relayed peers, which share the relay's
  // address, are each held to their own), and all peers together. A stream opened past it never
  // reaches accept_bidi_stream: it is answered `rate_refusal` at once and stopped, and the peer
  // gets its credit for that stream, and for any it closes while past its rate, back only as its
  // rate allows. A peer that floods therefore waits for stream credit, and costs no more than its
  // rate whatever its connections and streams.
  RequestRateLimits request_rate;
  // The bytes (then the end) a stream opened past the rate is answered with; empty: it is reset.
  std::string rate_refusal;
};

// A way for datagrams to travel between this endpoint and others: a UDP socket, or a relay server's
// connection that carries datagrams for each peer. A path names each remote by a socket address of
// its own choosing, stable for as long as the remote is reachable on it. The endpoint calls `send`
// from its packet thread only.
class PacketPath {
 public:
  virtual ~PacketPath() = default;

  // Sends `datagrams`: consecutive datagrams of `segment_size` bytes each, the last one possibly
  // shorter. Never waits; datagrams that cannot go now are dropped (QUIC sends them again).
  virtual void send(const SocketAddr& to, std::span<const std::uint8_t> datagrams, std::size_t segment_size) = 0;

  // The address this side has on the path.
  virtual SocketAddr local_address() const = 0;
};

using PathId = std::uint32_t;

// The most targets one connect dials.
inline constexpr std::size_t kMaxDialTargets = 8;
// How long a connect's attempt runs alone before the next target is tried as well.
inline constexpr std::chrono::milliseconds kDialStagger{250};
// Every exchange is a connection of its own, and a peer takes a punching round from this node only
// once in a while: the direct path a dialled connection used with a peer, once QUIC has validated
// it, is dialled first by the next connect to that peer, for this long after the path last brought
// anything, for this many peers at most, the oldest forgotten first.
inline constexpr std::chrono::seconds kKnownDirectFor{60};
inline constexpr std::size_t kMaxKnownDirect = 1024;

// Where to dial a peer: a path and the peer's address on it.
struct PathTarget {
  PathId path = 0;
  SocketAddr remote;
};

// How a connection ended.
struct CloseInfo {
  enum class Kind {
    Application,  // closed by an application with a code and a reason
    Transport,    // a transport or TLS failure, or a refusal
    IdleTimeout,  // no traffic for the idle time-out
    Local,        // closed by this side (the code and reason it sent), or the endpoint closed
  };
  Kind kind = Kind::Local;
  bool by_peer = false;
  std::uint64_t code = 0;
  std::string reason;

  // "closed by peer: 0 (done)", "timed out", ...
  std::string describe() const;
};

// The two halves of one bidirectional stream. Writes fail once the connection has ended; finish()
// fails only when the stream was already finished or the peer stopped it (after the connection
// ended there is nothing left to finish). Reads hand out what arrived before the connection ended,
// then fail unless the peer's end arrived too. A writer released without finish() resets its half,
// a reader released before the end stops the peer's half.
struct BidiStream {
  std::unique_ptr<ByteWriter> send;
  std::unique_ptr<ByteReader> receive;
};

class QuicEndpoint;

// STUN servers an endpoint asks at once.
inline constexpr std::size_t kMaxStunServers = 4;
// How long the name of one STUN server may take to resolve.
inline constexpr std::chrono::seconds kStunLookupLimit{3};

// Of the candidates a peer announces, the first this many that may be probed are kept, and each
// is probed at most this many times in one round.
inline constexpr std::size_t kMaxCandidates = 8;
inline constexpr std::size_t kProbesPerCandidate = 15;
// Addresses of one host probed at once, across every round: however many peers name ports of a
// third party's host, it gets no more probes than one round sends.
inline constexpr std::size_t kMaxProbedPerHost = kMaxCandidates;

// The path a peer's connections use now: a direct one when any of them does.
enum class PeerPath { Relay, Direct };

// One established connection. Copies share it; the stream halves opened or accepted on it share it
// too. When the last copy and the last stream half are released without close(), the connection
// is closed with application code 0 and an empty reason.
class QuicConnection {
 public:
  // The peer's endpoint id, proven during the handshake.
  const EndpointId& remote_id() const;
  // The peer's address on its path.
  SocketAddr remote_address() const;

  // Opens a bidirectional stream, waiting while the peer's stream limit is reached. Throws
  // NodeError (kind Network) once the connection has ended.
  runtime::Task<BidiStream> open_bidi_stream();

  // The next bidirectional stream the peer opens. Throws NodeError (kind Network) with the reason
  // once the connection has ended.
  runtime::Task<BidiStream> accept_bidi_stream();

  // Sends CONNECTION_CLOSE with the application code and reason (at most 1,024 bytes kept) and
  // ends the connection; waits for nothing. Streams still in use fail. Idempotent.
  void close(std::uint64_t code, std::string_view reason);

  // Waits until the connection has ended and tells how.
  runtime::Task<CloseInfo> closed();

  struct Handle;
  explicit QuicConnection(std::shared_ptr<Handle> handle);

 private:
  std::shared_ptr<Handle> handle_;
};

// The endpoint. Requires: close() before the process exits, so that closing packets go out.
class QuicEndpoint {
 public:
  QuicEndpoint(const NodeKey& key, QuicSettings settings);
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  // Opens a UDP socket on `local` ("0.0.0.0:0" lets the system choose the port) and adds it as a
  // path. Throws NodeError (kind Network) with the system's bind error.
  PathId bind_udp(const SocketAddr& local);

  // Adds a path; `deliver` then takes the datagrams it receives.
  PathId add_path(std::shared_ptr<PacketPath> path);
  // Removes a path; its connections end as their datagrams stop.
  void remove_path(PathId path);
  // A datagram that arrived on `path` from `from`. Safe to call from any thread.
  void deliver(PathId path, const SocketAddr& from, std::span<const std::uint8_t> datagram);
  // The path says `to` takes nothing on it (a relay that holds no connection of that peer): the
  // dials whose attempt there is still in its handshake give that attempt up at once. Safe to
  // call from any thread. The UDP paths learn the same from the network's refusals themselves.
  void refused(PathId path, const SocketAddr& to);

  // The local address of each UDP path, in the order they were bound.
  std::vector<SocketAddr> udp_addresses() const;
  // The UDP path for a remote of that family, if one is bound.
  std::optional<PathId> udp_path_for(const SocketAddr& remote) const;

  // Dials the holder of `id` and keeps the first connection whose handshake proves that id (TLS
  // 1.3, the dialled ALPN); the other attempts are closed. The direct path this endpoint knows for
  // the peer (known_direct) goes before the targets. The targets are tried in order, each
  // kDialStagger after the one before while none has completed, or at once when an attempt fails;
  // each attempt takes one of the endpoint's max_outgoing_handshakes slots and waits for a free
  // one. Only the first kMaxDialTargets distinct targets are dialled; unspecified, broadcast and
  // multicast addresses and port 0 are skipped. Throws NodeError (kind Network) with the last
  // attempt's failure, or "no address to dial" without any target left.
  runtime::Task<QuicConnection> connect(const EndpointId& id, std::vector<PathTarget> targets);

  // The next incoming connection whose handshake completed; none once the endpoint is closed.
  runtime::Task<std::optional<QuicConnection>> accept();

  // Connections alive now, in both directions.
  std::size_t connection_count() const;

  // The STUN servers asked for this endpoint's public address, from its UDP sockets, now and
  // every 25 seconds; the first four distinct dialable ones are kept.
  void set_stun_servers(std::vector<SocketAddr> servers);
  // The public addresses the STUN servers answered last, one per UDP socket that has one.
  std::vector<SocketAddr> public_addresses() const;
  // The direct addresses announced as candidates, after the public ones, on connections that run
  // over a relay; the dialling side offers them, the other answers, and both probe the other's.
  void set_local_candidates(std::vector<SocketAddr> candidates);
  // The path of each peer with an established connection.
  std::map<EndpointId, PeerPath> peer_paths() const;
  // The peer's address on the direct path its last dialled connection used lately, if any.
  std::optional<SocketAddr> known_direct(const EndpointId& id) const;

  // Closes every connection with application code 0 and reason "done", sends the closing packets,
  // then stops the packet thread and the paths. Waiters fail or end. Idempotent; blocking.
  void close();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vortan::net::quic
