// One QUIC connection as the packet thread keeps it, from its first packet until it is forgotten,
// the dial it may belong to and the keys the admission counts it under. Guarded by the
// endpoint's mutex (`QuicEndpoint::Core::wait`): any thread that holds it may use them. Private to net/quic.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/runtime/wait_list.hpp"
#include "net/quic/limits.hpp"
#include "net/quic/path_pacer.hpp"
#include "net/quic/quic.hpp"
#include "net/quic/stream_state.hpp"
#include "net/quic/udp_path.hpp"

namespace vortan::net::quic {

namespace asio = boost::asio;

// One connection's punching: the round it offered or answered, the peer's candidates it probes and
// how far it has got. Guarded by the endpoint's mutex.
struct Punch {
  std::uint64_t round = 0;
  bool awaiting_answer = false;  // the dialling side sent an offer
  std::size_t offers_sent = 0;
  SteadyTime offer_at{};
  bool probing = false;
  SteadyTime started{};
  SteadyTime next_probe{};
  std::vector<SocketAddr> candidates;  // the peer's, as kept
  std::vector<std::size_t> probes;     // sent to each candidate
  std::size_t answers = 0;             // probes of the peer's answered
  bool migrating = false;              // the dialling side is validating a direct path
  SteadyTime next_round{};             // the dialling side may offer again from then on
  std::chrono::seconds backoff = kFirstPunchRetry;
  bool unsupported = false;            // the peer takes no DATAGRAM frames
};

struct Conn;

struct Dial;

// Where an incoming connection comes from, as the admission caps count it: an IPv4 address, an
// IPv6 /64 network (one host is commonly given a whole one), or one remote address on a path that
// is not a UDP socket (on a relay path it stands for one relayed peer).
struct SourceKey {
  PathId path = 0;  // 0 for the UDP paths
  bool v6 = false;
  std::array<std::uint8_t, 16> network{};

  friend auto operator<=>(const SourceKey&, const SourceKey&) = default;
};

// The holder an incoming connection counts for when connections are shared out: an IPv4 /24 or IPv6
// /48 network on the UDP paths, or a whole relay path.
struct PrefixKey {
  PathId path = 0;  // 0 for the UDP paths
  bool v6 = false;
  std::array<std::uint8_t, 6> network{};

  friend auto operator<=>(const PrefixKey&, const PrefixKey&) = default;
};

// The incoming connections of one source that are held now, and how many of them are handshakes.
struct SourceCount {
  std::size_t connections = 0;
  std::size_t handshakes = 0;
};

// One connection, from its first packet until it is forgotten. Guarded by the endpoint's mutex.
struct Conn : std::enable_shared_from_this<Conn> {
  enum class State { Handshaking, Established, Closing, Ended };

  Conn(QuicEndpoint::Core& owner, bool is_server, asio::io_context& io) : core(owner), server(is_server), timer(io) {}
  ~Conn() { release_engine(); }

  void release_engine() {
    if (engine) ngtcp2_conn_del(engine);
    if (session) gnutls_deinit(session);
    engine = nullptr;
    session = nullptr;
  }

  bool ended() const { return state == State::Closing || state == State::Ended; }

  // What one stream of the connection may hold unacknowledged now (kSendWindowBytes).
  std::uint64_t send_window() const {
    if (!engine) return kSendWindowBytes;
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(engine, &stat);
    const double rtt_seconds = static_cast<double>(stat.smoothed_rtt) / static_cast<double>(NGTCP2_SECONDS);
    const auto delivered = static_cast<std::uint64_t>(static_cast<double>(stat.delivery_rate_sec) * rtt_seconds);
    return std::clamp<std::uint64_t>(2 * std::max(stat.cwnd, delivered), kSendWindowBytes, kMaxSendWindowBytes);
  }

  // What the stream's writer may add to its queue now: its send window less what it holds, within
  // the credit the peer has left the stream and the connection (flow_control.cpp).
  std::uint64_t send_room(const Stream& stream) const;
  // The window the stream's writer fills now: what it holds and send_room.
  std::uint64_t send_window(const Stream& stream) const { return stream.written - stream.acked + send_room(stream); }

  QuicEndpoint::Core& core;
  const bool server;
  ngtcp2_conn* engine = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  PathId path = 0;
  SocketAddr remote;
  SockAddr local_sa;
  SockAddr remote_sa;
  std::vector<std::string> cids;  // registered in the endpoint's table

  State state = State::Handshaking;
  bool handshake_done = false;
  std::optional<EndpointId> expected_id;  // the dialled id
  std::optional<EndpointId> peer_id;      // proven by the handshake
  std::string failure;                    // why the handshake was refused, for the dialler
  CloseInfo close_info;

  std::unordered_map<std::int64_t, std::shared_ptr<Stream>> streams;
  std::deque<std::shared_ptr<Stream>> incoming_streams;
  // The connection's accept loop waits here, woken only by a stream for it or its end: an
  // endpoint's every round would otherwise resume the accept loop of every connection.
  runtime::WaitCore::List accept_waits;
  // Streams opened past the peer's request rate in the packet being read, answered once it is.
  std::vector<std::shared_ptr<Stream>> refused_streams;
  // Stream credit held back while the peer is past its request rate, given back one stream at a
  // time as the rate allows (credit_due); a request taken from the rate for the credit given back
  // last, which the stream it is used for does not take again.
  std::size_t withheld_streams = 0;
  bool prepaid_stream = false;
  std::optional<SteadyTime> credit_scheduled;
  std::size_t peer_streams = 0;  // streams the peer opened that ngtcp2 still knows
  std::size_t next_stream = 0;  // where the round of senders starts
  std::uint64_t unannounced = 0;  // connection credit given back since the last requested write
  std::uint64_t receive_window = kFirstConnectionWindowBytes;  // grows as the readers take bytes
  PathPacer pacer;  // what the path carried lately, and the pace it holds the sender to

  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  std::uint64_t timer_generation = 0;
  bool flush_posted = false;
  std::vector<std::uint8_t> close_packet;
  ngtcp2_tstamp closing_until = 0;
  // A close asked for while stream bytes were still queued: it goes out once they have.
  std::optional<std::pair<std::uint64_t, std::string>> pending_close;

  // The dial this client attempt belongs to. Weak: the dial holds its attempts, and an attempt
  // outlives a dial that failed or was abandoned only until it is closed.
  std::weak_ptr<Dial> dial;
  bool holds_handshake_slot = false;  // a client attempt still in its handshake
  // What the connection counts in the endpoint's admission tables: the total and its source
  // while it is held, the handshakes until its handshake completes, and its peer once admitted.
  bool counted_incoming = false;
  bool counted_handshake = false;
  bool counted_peer = false;
  SourceKey source;
  PrefixKey prefix;
  // When the peer last opened or finished a stream (or the connection was established): the
  // idlest connection of the largest holders is the one closed to make room for a newcomer.
  SteadyTime last_active{};
  SteadyTime established_at{};
  SteadyTime accepted_at{};  // an incoming one's first packet

  Punch punch;
  // The relay path the connection was established on, for the way back from a direct path.
  std::optional<PathTarget> relay_home;
  SteadyTime last_heard{};
  std::optional<std::vector<std::uint8_t>> path_message_out;
};

// One connect: its targets are started one after another, kDialStagger apart or at once after an
// attempt failed, each attempt taking one of the endpoint's outgoing handshake slots; the first
// attempt to complete wins and the others are closed. Guarded by the endpoint's mutex.
struct Dial {
  Dial(const EndpointId& peer, std::vector<PathTarget> all) : id(peer), targets(std::move(all)) {}

  // Nothing more will be started: a winner, abandoned by its connect, or every target failed.
  bool over() const { return winner || abandoned || failed == targets.size(); }

  const EndpointId id;
  const std::vector<PathTarget> targets;
  std::size_t next = 0;  // the next target to start
  std::vector<std::shared_ptr<Conn>> attempts;
  std::shared_ptr<Conn> winner;
  std::size_t failed = 0;  // targets whose attempt failed or could not start
  std::string last_failure;
  bool start_now = false;  // an attempt failed: the next one does not wait for the stagger
  bool abandoned = false;
  bool waiting_for_slot = false;
  std::chrono::steady_clock::time_point last_start;
  std::optional<std::chrono::steady_clock::time_point> scheduled;  // when the stagger timer comes back to it
};

struct Outgoing {
  std::shared_ptr<PacketPath> path;
  SocketAddr to;
  std::vector<std::uint8_t> bytes;
  std::size_t segment = 0;
};

// How the connection ended, as its streams' and waiters' failures tell it.
inline std::string ended_text(const Conn& conn) { return conn.close_info.describe(); }

}  // namespace vortan::net::quic
