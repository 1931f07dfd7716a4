// The insides of the QUIC endpoint that its units share: the connections and their streams as the
// packet thread keeps them, and the endpoint's core, which drives ngtcp2 and GnuTLS for them.
// endpoint_core.cpp holds the core's connection engine, rounds.cpp its timers and rounds on the
// packet thread, flow_control.cpp its windows and credit, admission.cpp the admission of incoming
// connections, streams.cpp the stream halves and quic.cpp the public handles. Private to
// net/quic: no file outside it includes this header. The core's
// mutex (`QuicEndpoint::Core::wait`) guards what changes here, as each type says.
#pragma once

#include <gnutls/crypto.h>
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/wait_list.hpp"
#include "net/quic/path_message.hpp"
#include "net/quic/quic.hpp"
#include "net/quic/stun.hpp"
#include "net/quic/tls_identity.hpp"
#include "net/quic/udp_path.hpp"

namespace vortan::net::quic {

namespace asio = boost::asio;

inline constexpr std::size_t kCidBytes = 18;
inline constexpr std::size_t kMaxPacketBytes = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// One GSO send carries at most 64 KiB of payload.
inline constexpr std::size_t kBatchPackets = 40;
// Datagrams from relay paths that may wait for the packet thread.
inline constexpr std::size_t kMaxDeliveredDatagrams = 4096;
// Batches one connection may write in one turn of the packet thread before its handshake is over;
// once it is, a turn writes what the congestion controller's pacing lets go at once.
inline constexpr std::size_t kWriteRounds = 8;
inline constexpr std::size_t kMaxReasonBytes = 1024;
// Unacknowledged bytes a stream writer may have ahead of the peer before it waits: twice what the
// path holds in flight (its congestion window, or its delivery rate over a round trip), so that
// lost packets waiting to be sent again do not stall a long path, within these bounds: 16 MiB keeps
// 600 Mbit/s on a 200 ms path. Of those, the bytes not yet sent stay within what the peer has
// credited the stream and the connection, and one chunk more (Conn::send_room): a peer that reads
// nothing makes this side hold no queue for it.
inline constexpr std::uint64_t kSendWindowBytes = 4 << 20;
inline constexpr std::uint64_t kMaxSendWindowBytes = 16 << 20;
// Written bytes are kept in chunks of at most this size, reused once acknowledged; a chunk begun
// by a smaller write is as large as that write, and no smaller than kMinChunkBytes.
inline constexpr std::uint64_t kChunkBytes = 64 << 10;
inline constexpr std::uint64_t kMinChunkBytes = 256;
// A writer waiting for the peer's credit is woken once this much room is free.
inline constexpr std::uint64_t kCreditWakeBytes = kChunkBytes / 4;
// Peers' streams, or connections, open at once past which their end makes the allocator give
// free memory back: a few of a stranger's gets left their buffers in the allocator's arenas
// for as long as the node ran.
inline constexpr std::size_t kTrimAfterStreams = 16;
inline constexpr std::size_t kTrimAfterConnections = 4;
// Every waiter of the endpoint wakes when one does, and on a slow link datagrams come one by one:
// a stream's reader is woken at once for the first kPromptReadBytes of the stream (its request or
// answer line), for its end, and when kReadWakeBytes wait for it, but for the bytes of a transfer
// that trickle in, at most once per kReadWakeDelay; a writer waiting for room is woken once a
// chunk's worth is free, not for every acknowledgement.
inline constexpr std::uint64_t kPromptReadBytes = 64 << 10;
inline constexpr std::uint64_t kReadWakeBytes = 64 << 10;
inline constexpr std::chrono::milliseconds kReadWakeDelay{4};
inline constexpr std::size_t kAckThreshold = 10;
inline constexpr std::size_t kSpareChunks = 16;
inline constexpr std::size_t kSpareBuffers = 32;
// Flow-control windows: what a peer may send before this side has read it. They bound the memory
// a connection can make this side hold. A window must cover what arrives while a lost packet is
// sent again, which holds back every byte after it from the reader: two round trips and more at
// the path's rate. Windows that began at 1 MiB (4 MiB for the connection) and grew only as ngtcp2
// doubled them, once half of one was read within two round trips, kept a put across a lossy 20 ms
// path waiting for credit again and again: the stream window starts at its most. The connection's
// starts at kFirstConnectionWindowBytes, which a peer's first packets cannot make this side hold
// more of, and grows by every byte the readers take until it is kConnectionWindowBytes: it
// doubles with each window read, however long the reading took.
inline constexpr std::uint64_t kStreamWindowBytes = 8 << 20;
inline constexpr std::uint64_t kMaxStreamWindowBytes = 8 << 20;
inline constexpr std::uint64_t kFirstConnectionWindowBytes = 2 << 20;
inline constexpr std::uint64_t kConnectionWindowBytes = 16 << 20;
inline constexpr std::uint64_t kMaxConnectionWindowBytes = 24 << 20;

// Direct paths (direct_paths.cpp). What a peer can make this side send is bounded: the candidates
// kept of one announcement, the probes per candidate, the answers per round, the rounds at once in
// total and one per peer at a time, and the time between the rounds one peer asks for.
inline constexpr std::chrono::seconds kStunRefresh{25};
inline constexpr std::chrono::seconds kStunAnswerTime{5};
inline constexpr std::size_t kMaxPendingStun = 512;
inline constexpr std::chrono::milliseconds kProbeInterval{100};
inline constexpr std::chrono::milliseconds kPunchRoundTime{3'000};
inline constexpr std::chrono::milliseconds kOfferResend{500};
inline constexpr std::size_t kOfferSends = 4;
inline constexpr std::size_t kMaxPunchRounds = 32;
inline constexpr std::chrono::seconds kMinRoundInterval{5};
// A direct path that brought nothing for this long is left for the relay; keep-alives every
// kDirectKeepAlive make the peer's acknowledgements flow while the connection is idle.
inline constexpr std::chrono::milliseconds kDirectSilence{2'000};
inline constexpr std::chrono::milliseconds kDirectKeepAlive{400};
inline constexpr std::chrono::seconds kFirstPunchRetry{10};
inline constexpr std::chrono::seconds kMaxPunchRetry{300};
// The largest DATAGRAM frame accepted: a path message and its frame header.
inline constexpr std::uint64_t kMaxDatagramFrameBytes = kMaxPathMessageBytes + 16;
// Connection ids of the peer's that this side keeps at once. Every move between the relay and a
// direct path takes an unused one, and the peer replaces it only a round trip later, over the
// path just taken: with a single spare, a direct path that broke right after the move left no id
// to fall back to the relay with, and the connection died of silence. Several spares let a move
// and its fall back follow each other at once.
inline constexpr std::uint64_t kActiveConnectionIds = 8;

using SteadyTime = std::chrono::steady_clock::time_point;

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

// One bidirectional stream's buffers. Guarded by the endpoint's mutex.
struct Stream {
  explicit Stream(std::int64_t stream_id) : id(stream_id) {}

  const std::int64_t id;
  bool in_engine = true;  // ngtcp2 still knows the stream
  bool refused = false;   // opened past the peer's request rate: answered on the packet thread alone

  // Receiving: bytes in order, not yet read by the reader.
  std::deque<std::vector<std::uint8_t>> received;
  std::size_t received_head = 0;  // bytes of received.front() already read
  std::uint64_t buffered = 0;
  std::uint64_t received_total = 0;  // bytes that arrived in order, read or not
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  bool reader_gone = false;
  std::uint64_t unannounced = 0;  // credit given back since the packet thread was last asked to write

  // Sending: bytes from stream offset `acked` onwards are kept until the peer acknowledges them.
  std::deque<std::vector<std::uint8_t>> outgoing;
  std::uint64_t acked = 0;    // offset of outgoing.front()[outgoing_head]
  std::size_t outgoing_head = 0;
  std::vector<std::vector<std::uint8_t>> spare;  // acknowledged chunks, kept for the next writes
  std::uint64_t sent = 0;     // offset up to which ngtcp2 has taken the bytes
  std::uint64_t written = 0;  // offset of the end of what the writer gave
  bool fin_requested = false;
  bool fin_sent = false;
  bool flow_blocked = false;  // within one write pass: ngtcp2 said the flow-control window is full
  bool write_closed = false;  // the peer stopped it, or it was reset
  bool writer_gone = false;
  // The writer waits for room: it is woken once no more than `room_at` bytes are unacknowledged.
  bool room_wanted = false;
  std::uint64_t room_at = 0;

  bool wants_to_send() const {
    return !write_closed && !flow_blocked && (sent < written || (fin_requested && !fin_sent));
  }

  // The vectors of the bytes not yet taken by ngtcp2.
  std::size_t pending(ngtcp2_vec* vectors, std::size_t capacity) const {
    std::size_t count = 0;
    std::uint64_t offset = acked - outgoing_head;  // stream offset of outgoing.front()[0]
    for (const auto& chunk : outgoing) {
      if (count == capacity) break;
      const std::uint64_t end = offset + chunk.size();
      if (end > sent) {
        const std::size_t skip = static_cast<std::size_t>(sent > offset ? sent - offset : 0);
        vectors[count++] = ngtcp2_vec{const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
      }
      offset = end;
    }
    return count;
  }

  // Drops the bytes before stream offset `upto`, which the peer has acknowledged.
  void release_acked(std::uint64_t upto) {
    while (!outgoing.empty() && upto > acked) {
      const std::size_t left_in_front = outgoing.front().size() - outgoing_head;
      const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(upto - acked, left_in_front));
      acked += drop;
      outgoing_head += drop;
      if (outgoing_head == outgoing.front().size()) {
        if (spare.size() < kSpareChunks) spare.push_back(std::move(outgoing.front()));
        outgoing.pop_front();
        outgoing_head = 0;
      }
    }
  }
};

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

struct QuicEndpoint::Core {
  Core(const NodeKey& key, QuicSettings given);

  // Guards every member below, every Conn and Stream, and every call into ngtcp2 and GnuTLS.
  std::shared_ptr<runtime::WaitCore> wait = runtime::make_wait_core();
  const QuicSettings settings;
  const TlsIdentity identity;

  struct PathEntry {
    std::shared_ptr<PacketPath> path;
    UdpPath* udp = nullptr;
    SockAddr local_sa;
  };

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  std::map<PathId, PathEntry> paths;
  std::vector<PathId> udp_order;
  PathId next_path = 1;
  std::unordered_map<std::string, std::shared_ptr<Conn>> by_cid;
  std::set<std::shared_ptr<Conn>> conns;
  std::deque<std::shared_ptr<Conn>> accepted;
  // Admission of incoming connections: held in total, handshakes among them, and per source and
  // per peer (sources and peers with none held are not kept).
  std::size_t incoming = 0;
  std::size_t incoming_handshakes = 0;
  std::map<SourceKey, SourceCount> incoming_sources;
  std::map<PrefixKey, std::size_t> incoming_prefixes;
  std::map<EndpointId, std::size_t> incoming_peers;
  std::size_t incoming_established = 0;  // admitted for their peer
  // The peers' request rate (QuicSettings::request_rate), and the connections with withheld stream
  // credit by when their peer's rate lets one more stream go (with its own mutex, taken under this
  // one's).
  RequestRate request_rate{settings.request_rate};
  std::multimap<SteadyTime, std::weak_ptr<Conn>> credit_due;
  asio::steady_timer credit_timer{io};
  // The streams peers have open now, and the most since memory was last given back, and the same
  // of the connections: once a crowd of either has ended, the allocator is asked to give the
  // system what they left free.
  std::size_t peer_streams = 0;
  std::size_t peer_streams_high = 0;
  std::size_t conns_high = 0;
  bool trim_due = false;
  // Keys the Retry tokens; made at random for each endpoint, so a token is good only here.
  std::array<std::uint8_t, 32> retry_secret{};
  bool closed = false;
  bool stopped = false;  // the packet thread has ended

  // Dialling: client attempts in their handshake, the dials waiting for one of those slots in the
  // order they asked, and the dials waiting for their stagger, by when it ends.
  std::size_t outgoing_handshakes = 0;
  std::deque<std::weak_ptr<Dial>> slot_waiters;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<Dial>> stagger_due;
  asio::steady_timer stagger_timer{io};

  // Filled under the mutex on the packet thread, sent after it is released.
  std::vector<Outgoing> outbox;
  std::vector<std::shared_ptr<Conn>> touched;
  bool wake_needed = false;
  std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(kBatchPackets * kMaxPacketBytes);
  // Sent batches' buffers, for the next batches. Touched by the packet thread alone.
  std::vector<std::vector<std::uint8_t>> spare_buffers;
  // Datagrams that a relay path handed over and the packet thread has not taken yet: those that
  // arrive while it is busy are taken together, in one round with one acknowledgement.
  struct Delivered {
    PathId path = 0;
    SocketAddr from;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Delivered> delivered;

  // Direct paths: the STUN servers asked for this endpoint's public address and what each UDP path
  // learnt, the binding requests awaiting an answer (to a STUN server, or a probe of a connection's
  // round), the node's own direct addresses, and when each peer last had a round.
  struct PendingStun {
    PathId path = 0;
    SocketAddr to;
    SteadyTime sent{};
    std::weak_ptr<Conn> conn;  // empty for a STUN server's
    std::uint64_t round = 0;
  };
  std::vector<SocketAddr> stun_servers;
  std::map<PathId, SocketAddr> reflexive;
  std::map<StunTransactionId, PendingStun> pending_stun;
  std::vector<SocketAddr> local_candidates;
  std::map<EndpointId, SteadyTime> last_round_of_peer;
  // The direct path of each peer whose dialled connection used one lately, and when it last did.
  struct KnownDirect {
    PathTarget target;
    SteadyTime heard{};
  };
  std::map<EndpointId, KnownDirect> known_direct;
  SteadyTime next_stun{};
  asio::steady_timer direct_timer{io};
  // The readers' wake for the bytes that arrived without waking them at once (kReadWakeDelay).
  asio::steady_timer read_wake_timer{io};
  bool read_wake_armed = false;

  // --- set-up of connections -------------------------------------------------------------------

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static Conn& conn_of(void* user_data);
  static int check_peer(gnutls_session_t session);
  ngtcp2_callbacks callbacks(bool server) const;
  ngtcp2_settings engine_settings() const;
  ngtcp2_transport_params engine_params() const;

  // Requires: mutex held.
  void setup_tls(Conn& conn);

  void register_cid(Conn& conn, std::string key);
  void unregister_cid(Conn& conn, const std::string& key);

  // Requires: mutex held. Throws NodeError (kind Network).
  std::shared_ptr<Conn> start_client(const EndpointId& id, const PathTarget& target);

  // --- dialling -----------------------------------------------------------------------------------

  // Starts the dial's next attempts as far as its stagger and the free handshake slots allow.
  // Requires: mutex held, on the packet thread.
  void advance(const std::shared_ptr<Dial>& dial);
  // Runs advance() in a later turn of the packet thread. Requires: mutex held.
  void advance_later(const std::weak_ptr<Dial>& dial);
  // Gives the attempt's handshake slot back, for the next dial that waits for one.
  void release_handshake_slot(Conn& conn);
  void admit_slot_waiters();
  void schedule_stagger(const std::shared_ptr<Dial>& dial, std::chrono::steady_clock::time_point due);
  void arm_stagger_timer();
  void on_stagger_timer();
  // The dial's connect is gone: its attempts are closed, the winner too if it was not taken.
  // Requires: mutex held, on the packet thread.
  void abandon(Dial& dial);

  // Admits a first packet as a new incoming connection, answers it with a Retry, or refuses it.
  // Requires: mutex held.
  void accept_initial(PathId path_id, const SocketAddr& from, std::span<const std::uint8_t> datagram);

  // Whether a new handshake from `source` stays within the caps; one `proven` by its Retry token
  // is not held to the total of handshakes, and takes the place of another (handshake_victim).
  bool admits(const SourceKey& source, const PrefixKey& prefix, bool proven) const;
  // When every handshake slot is taken: the oldest handshake of the source that holds most, for a
  // proven one from `source`; null when `source` already holds about as many.
  std::shared_ptr<Conn> handshake_victim(const SourceKey& source) const;
  // Whether a holder of `holder` connections gives one up to a newcomer that holds `newcomer`.
  static bool gives_way(std::size_t newcomer, std::size_t holder);
  // When every established slot is taken (or, `within_prefix`, every one of the newcomer's
  // prefix): the connection to close so that a newcomer of `prefix` and `peer` gets in, or null
  // when the newcomer already holds about as much as the largest holder.
  std::shared_ptr<Conn> eviction_victim(const PrefixKey& prefix, const EndpointId& peer, bool within_prefix) const;
  // The established incoming connections of the prefix.
  std::size_t established_in(const PrefixKey& prefix) const;

  // Answers a first packet with a Retry that carries a token for the sender's address, keeping
  // no state.
  void send_retry(const PathEntry& entry, const SocketAddr& from, const ngtcp2_pkt_hd& header);

  // Answers a first packet with a CONNECTION_CLOSE of the transport error (CONNECTION_REFUSED
  // unless told), keeping no state.
  void refuse(const PathEntry& entry, const SocketAddr& from, const ngtcp2_pkt_hd& header,
              std::uint64_t code = NGTCP2_CONNECTION_REFUSED);

  // --- request rate ------------------------------------------------------------------------------

  // Whether the stream the peer opens now is within its request rate; one that is takes a request.
  bool admit_stream(Conn& conn, SteadyTime now);
  // Answers and stops the streams refused while a packet was read. Requires: mutex held, not
  // inside an ngtcp2 call.
  void answer_refused(Conn& conn);
  // A stream of the peer's closed: its credit goes back at once while the peer is within its rate
  // and the stream was not refused, and is withheld otherwise.
  void give_back_stream(Conn& conn, bool refused, SteadyTime now);
  // The peer's stream opened, or closed (or went with its connection); a fall to a quarter of a
  // high of kTrimAfterStreams or more makes the round's end give memory back (finish_round).
  void count_peer_stream(Conn& conn);
  void uncount_peer_streams(Conn& conn, std::size_t count);
  void schedule_credit(Conn& conn, SteadyTime due);
  void arm_credit_timer();
  // Gives each due connection one stream of its withheld credit, taking a request for it, while
  // its peer's rate allows; the others wait for their next due time.
  void on_credit_timer();

  // An incoming connection's handshake completed: it counts for its peer from now on, or is
  // refused when that peer already holds its share. False when refused.
  bool admit_peer(Conn& conn);
  // The connection no longer counts as a handshake.
  void leave_handshake(Conn& conn);
  // The connection no longer counts at all.
  void release_admission(Conn& conn);

  // --- packets in --------------------------------------------------------------------------------

  // Requires: mutex held.
  void on_datagram(PathId path_id, const SocketAddr& from, std::span<const std::uint8_t> datagram);

  // Hands a datagram to the connection's engine with the path it came on: a new address is
  // validated by ngtcp2, and the connection follows it as QUIC allows.
  void read_into(Conn& conn, PathId path_id, const SocketAddr& from, std::span<const std::uint8_t> datagram);
  void touch(Conn& conn);
  void on_established(Conn& conn);

  // Requires: mutex held; not inside an ngtcp2 call.
  void on_engine_error(Conn& conn, int rv);

  static std::string peer_failure_text(std::uint64_t code, const std::string& reason);

  // --- packets out -------------------------------------------------------------------------------

  void queue_packet(Conn& conn, std::span<const std::uint8_t> bytes, std::size_t segment);

  // Writes the connection's close packet and keeps it for the closing period.
  void write_close(Conn& conn, const ngtcp2_connection_close_error& error);

  // Closes from this side once the bytes the streams have queued are sent, so that an answer
  // written just before the close still reaches the peer; the first close asked for counts.
  // Requires: mutex held, on the packet thread.
  void close_after_sending(Conn& conn, std::uint64_t code, std::string_view reason);

  // Closes from this side: the peer gets the code and reason.
  void close_local(Conn& conn, std::uint64_t code, std::string_view reason, CloseInfo::Kind kind);

  // The connection is over for its users. A connection that sent a close packet keeps its ids for
  // three probe timeouts, so that the peer's late packets get the close again; then it is forgotten.
  void end(Conn& conn, CloseInfo info);

  void forget(Conn& conn);

  // Requires: mutex held, on the packet thread.
  void write_pending(Conn& conn);

  static void note_sent(Stream& stream, ngtcp2_ssize taken, std::uint32_t flags);

  // --- flow control (flow_control.cpp) -------------------------------------------------------------

  // Wakes the connection's writers that wait for room and have kCreditWakeBytes of it now, the
  // peer's credit having grown. Requires: mutex held.
  void wake_credited_writers(Conn& conn);
  // A reader took `consumed` bytes of the stream: the peer is credited them on the stream, and on
  // the connection with as much again while its window grows. Requires: mutex held, the
  // connection's engine alive.
  void give_back_credit(Conn& conn, Stream& stream, std::uint64_t consumed);

  // --- timers --------------------------------------------------------------------------------

  void arm_at(Conn& conn, ngtcp2_tstamp when);

  // A timer already set to fire no later than the expiry stays: firing early costs one idle round,
  // setting the timer again on every write costs more.
  void arm_timer(Conn& conn);

  void arm_closing_timer(Conn& conn);
  // Wakes the waiters kReadWakeDelay from now, unless that is already due. Requires: mutex held.
  void wake_readers_soon();
  void on_timer(const std::shared_ptr<Conn>& conn, std::uint64_t generation);

  // --- rounds on the packet thread -----------------------------------------------------------------

  // Ends a round of work: writes for the connections that received packets, wakes waiters, then
  // sends the round's packets with the mutex released.
  void finish_round(std::unique_lock<std::mutex>& lock);

  // Asks the packet thread to write what the connection has pending. Requires: mutex held.
  void request_flush(Conn& conn);

  void on_batch(PathId path, const std::vector<std::pair<SocketAddr, std::span<const std::uint8_t>>>& batch);

  // A datagram to `to` on the path was refused. On a UDP path the refusal must quote a packet of
  // this endpoint's, which names the connection by its source id: only a party that saw the packet
  // can refuse it. On another path (a relay) the path speaks for itself, and every attempt there
  // to `to` is meant. Only dialled attempts still in their handshake are given up; an established
  // connection rides out what may be a passing fault, as QUIC does.
  void on_refused(PathId path, const SocketAddr& to, std::span<const std::uint8_t> quoted);

  // --- direct paths (direct_paths.cpp) -------------------------------------------------------------

  // The path and remote address a packet of ngtcp2's goes on; none for a path that is gone.
  std::optional<PathTarget> target_of(const ngtcp2_path& path) const;
  void queue_to(const PathTarget& target, std::span<const std::uint8_t> bytes, std::size_t segment);
  // Follows ngtcp2's current path after it validated or left one. Requires: mutex held.
  void sync_path(Conn& conn);
  bool on_relay(const Conn& conn) const;

  void arm_direct_timer();
  // Every kProbeInterval: STUN refreshes, offers, probes, the end of rounds, the watch on direct paths.
  void on_direct_tick();
  void ask_stun_servers(SteadyTime now);
  void on_stun(PathId path_id, const SocketAddr& from, std::span<const std::uint8_t> datagram);
  void answer_probe(PathId path_id, const SocketAddr& from, const StunTransactionId& transaction);
  void on_probe_answered(Conn& conn, const PendingStun& pending);
  // A path message from the peer, taken by the DATAGRAM callback: only state changes here, the
  // answer goes out with the connection's next write.
  void on_path_message(Conn& conn, const PathMessage& message);
  void run_punch(Conn& conn, SteadyTime now);
  void send_probes(Conn& conn, SteadyTime now);
  void end_round(Conn& conn, SteadyTime now, bool failed);
  void fall_back(Conn& conn, SteadyTime now);
  // Remembers the dialled connection's direct path for its peer as heard now, or forgets the
  // path the peer had. Requires: mutex held.
  void remember_direct(const Conn& conn, SteadyTime now);
  void forget_direct(const Conn& conn);
  // The peer's remembered direct path while it is fresh and its socket is still open.
  std::optional<PathTarget> known_direct_of(const EndpointId& id, SteadyTime now) const;
  // This side's candidates: its public addresses, then its direct ones (as many as a message holds;
  // the peer keeps kMaxCandidates of them).
  std::vector<SocketAddr> own_candidates() const;
  // The candidates of a peer's announcement that may be probed: distinct, dialable, of a family a
  // UDP path has, not probed by another round now, on a host with fewer than kMaxProbedPerHost
  // addresses probed now, at most kMaxCandidates.
  std::vector<SocketAddr> keep_candidates(const Conn& conn, const std::vector<SocketAddr>& announced) const;
  std::optional<PathId> udp_path_of(SocketAddr::Family family) const;
  void write_path_message(Conn& conn, ngtcp2_tstamp now);
};

// What the copies of one QuicConnection share, and the stream halves opened or accepted on it.
struct QuicConnection::Handle {
  Handle(std::shared_ptr<QuicEndpoint::Core> owner, std::shared_ptr<Conn> connection)
      : core(std::move(owner)), conn(std::move(connection)), remote_id(*conn->peer_id) {}
  // Closes the connection once its streams' queued bytes are sent, unless it has ended.
  ~Handle();

  // The two halves of `stream`, each holding `self`.
  BidiStream make_stream(const std::shared_ptr<Handle>& self, std::shared_ptr<Stream> stream);

  std::shared_ptr<QuicEndpoint::Core> core;
  std::shared_ptr<Conn> conn;
  const EndpointId remote_id;
};

// Small helpers of the engine's units: the engine's clock, random bytes and connection ids, the key
// of a connection id in the endpoint's table, a duration in the engine's units.
inline ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline void random_bytes(std::uint8_t* out, std::size_t size) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, size) != 0) throw NodeError::network("the random source failed");
}

inline ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidBytes;
  random_bytes(cid.data, kCidBytes);
  return cid;
}

inline std::string cid_key(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

inline ngtcp2_duration engine_duration(std::chrono::milliseconds value) {
  return static_cast<ngtcp2_duration>(value.count()) * NGTCP2_MILLISECONDS;
}

// The engine's view of a path between two socket addresses; it points into them.
inline ngtcp2_path engine_path(const SockAddr& local, const SockAddr& remote) {
  return ngtcp2_path{{const_cast<sockaddr*>(local.get()), local.size}, {const_cast<sockaddr*>(remote.get()), remote.size},
                     nullptr};
}

// An address a packet may be sent to: not unspecified, broadcast or multicast, and with a port.
inline bool dialable(const SocketAddr& remote) {
  if (remote.port == 0) return false;
  const auto& ip = remote.ip;
  if (remote.family == SocketAddr::Family::V4) {
    const bool unspecified = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0;
    const bool broadcast = ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255;
    const bool multicast = (ip[0] & 0xf0) == 0xe0;
    return !unspecified && !broadcast && !multicast;
  }
  const bool unspecified = std::all_of(ip.begin(), ip.end(), [](std::uint8_t byte) { return byte == 0; });
  return !unspecified && ip[0] != 0xff;
}

// How the connection ended, as its streams' and waiters' failures tell it.
inline std::string ended_text(const Conn& conn) { return conn.close_info.describe(); }

}  // namespace vortan::net::quic
