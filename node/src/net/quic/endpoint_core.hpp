// The QUIC endpoint's core: the connection table (the paths, the connections by id, those accepted
// and not yet taken) and the wiring between the pieces it owns, which drive ngtcp2 and GnuTLS for the
// connections (connection.hpp) and their streams (stream_state.hpp) on the packet thread, within the
// bounds of limits.hpp: the admission of incoming connections (admission.hpp), stream credit under
// the request rate (stream_credit.hpp), the rounds of the packet thread (rounds.hpp), the pacing of
// the packets out (pacing.hpp), the windows (flow_control.hpp), the connections' timers
// (timers.hpp), the dials (dialling.hpp) and the direct paths (direct_paths.hpp). Its units:
// endpoint_core.cpp the connection table, streams.cpp the stream halves and quic.cpp the public
// handles.
// Private to net/quic. Any thread may call the core or its pieces while it holds the core's mutex
// (`QuicEndpoint::Core::wait`), which guards what changes here and in every piece.
#pragma once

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
#include "net/quic/admission.hpp"
#include "net/quic/connection.hpp"
#include "net/quic/dialling.hpp"
#include "net/quic/direct_paths.hpp"
#include "net/quic/flow_control.hpp"
#include "net/quic/limits.hpp"
#include "net/quic/pacing.hpp"
#include "net/quic/path_message.hpp"
#include "net/quic/quic.hpp"
#include "net/quic/rounds.hpp"
#include "net/quic/stream_credit.hpp"
#include "net/quic/stream_state.hpp"
#include "net/quic/stun.hpp"
#include "net/quic/timers.hpp"
#include "net/quic/tls_identity.hpp"
#include "net/quic/udp_path.hpp"

namespace vortan::net::quic {

namespace asio = boost::asio;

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
  // Admission of incoming connections: what is held, as the caps count it (admission.hpp).
  IncomingAdmission admission{settings};
  // Stream credit under the peers' request rate (stream_credit.hpp).
  StreamCredit credit{settings.request_rate, io};
  // The rounds of the packet thread (rounds.hpp), the packets written out of the engines
  // (pacing.hpp), the connections' windows (flow_control.hpp) and their timers (timers.hpp).
  Rounds rounds{*this, io};
  Pacing pacing{*this};
  FlowWindows windows{*this};
  ConnectionTimers timers{*this};
  // The dials and the outgoing handshake slots (dialling.hpp).
  Dialling dialling{*this, io};
  // The direct paths beside the relays (direct_paths.hpp).
  DirectPaths direct{*this, io};
  // The streams peers have open now, and the most since memory was last given back, and the same
  // of the connections: once a crowd of either has ended, the allocator is asked to give the
  // system what they left free.
  std::size_t peer_streams = 0;
  std::size_t peer_streams_high = 0;
  std::size_t conns_high = 0;
  // Keys the Retry tokens; made at random for each endpoint, so a token is good only here.
  std::array<std::uint8_t, 32> retry_secret{};
  bool closed = false;
  bool stopped = false;  // the packet thread has ended

  // --- set-up of connections (endpoint_core.cpp) -------------------------------------------------

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static Conn& conn_of(void* user_data);
  static int check_peer(gnutls_session_t session);
  ngtcp2_callbacks callbacks(bool server) const;

  // Requires: mutex held.
  void setup_tls(Conn& conn);

  void register_cid(Conn& conn, std::string key);
  void unregister_cid(Conn& conn, const std::string& key);

  // Requires: mutex held. Throws NodeError (kind Network).
  std::shared_ptr<Conn> start_client(const EndpointId& id, const PathTarget& target);

  // --- admission (admission.cpp) -----------------------------------------------------------------

  // Admits a first packet as a new incoming connection, answers it with a Retry, or refuses it.
  // Requires: mutex held.
  void accept_initial(PathId path_id, const SocketAddr& from, std::span<const std::uint8_t> datagram);

  // When every handshake slot is taken: the oldest handshake of the source that holds most, for a
  // proven one from `source`; null when `source` already holds about as many.
  std::shared_ptr<Conn> handshake_victim(const SourceKey& source) const;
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

  // --- request rate (stream_credit.cpp) ----------------------------------------------------------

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

  // --- packets in --------------------------------------------------------------------------------

  // Requires: mutex held.
  void on_datagram(PathId path_id, const SocketAddr& from, std::span<const std::uint8_t> datagram);

  // Hands a datagram to the connection's engine with the path it came on: a new address is
  // validated by ngtcp2, and the connection follows it as QUIC allows.
  void read_into(Conn& conn, PathId path_id, const SocketAddr& from, std::span<const std::uint8_t> datagram);
  void on_established(Conn& conn);

  // Requires: mutex held; not inside an ngtcp2 call.
  void on_engine_error(Conn& conn, int rv);

  static std::string peer_failure_text(std::uint64_t code, const std::string& reason);

  // A datagram to `to` on the path was refused. On a UDP path the refusal must quote a packet of
  // this endpoint's, which names the connection by its source id: only a party that saw the packet
  // can refuse it. On another path (a relay) the path speaks for itself, and every attempt there
  // to `to` is meant. Only dialled attempts still in their handshake are given up; an established
  // connection rides out what may be a passing fault, as QUIC does.
  void on_refused(PathId path, const SocketAddr& to, std::span<const std::uint8_t> quoted);

  // --- closing -----------------------------------------------------------------------------------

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

  // --- the paths (endpoint_core.cpp) -------------------------------------------------------------

  // The path and remote address a packet of ngtcp2's goes on; none for a path that is gone.
  std::optional<PathTarget> target_of(const ngtcp2_path& path) const;
  // Follows ngtcp2's current path after it validated or left one. Requires: mutex held.
  void sync_path(Conn& conn);
  bool on_relay(const Conn& conn) const;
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

}  // namespace vortan::net::quic
