// The direct paths beside the relays: the endpoint's public addresses learnt from STUN servers, the
// punching rounds of connections that run over a relay (candidates announced in a path message,
// probed at once by both sides), the move to the first direct path that answers and the way back to
// the relay when it goes quiet, and the direct path each peer used lately. The core owns one
// (`QuicEndpoint::Core::direct`); guarded by the core's mutex, its tick's firing takes it. Private
// to net/quic.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "net/quic/connection.hpp"
#include "net/quic/path_message.hpp"
#include "net/quic/quic.hpp"
#include "net/quic/stun.hpp"

namespace vortan::net::quic {

struct DirectPaths {
  DirectPaths(QuicEndpoint::Core& owner, boost::asio::io_context& io) : core(owner), timer(io) {}

  // Starts the tick, every kProbeInterval: STUN refreshes, offers, probes, the end of rounds, the
  // watch on direct paths. Requires: mutex held.
  void arm_direct_timer();
  // A STUN datagram on a UDP path: a probe of a peer's, or an answer to a request of this side's.
  // Requires: mutex held.
  void on_stun(PathId path_id, const SocketAddr& from, std::span<const std::uint8_t> datagram);
  // A path message from the peer, taken by the DATAGRAM callback: only state changes here, the
  // answer goes out with the connection's next write. Requires: mutex held.
  void on_path_message(Conn& conn, const PathMessage& message);
  // Writes the connection's pending path message, if any. Requires: mutex held, on the packet thread.
  void write_path_message(Conn& conn, ngtcp2_tstamp now);
  // The connection's round is over; a failed one of the dialling side waits its backoff.
  void end_round(Conn& conn, SteadyTime now, bool failed);
  // Remembers the dialled connection's direct path for its peer as heard now, or forgets the
  // path the peer had. Requires: mutex held.
  void remember_direct(const Conn& conn, SteadyTime now);
  void forget_direct(const Conn& conn);
  // The peer's remembered direct path while it is fresh and its socket is still open.
  std::optional<PathTarget> known_direct_of(const EndpointId& id, SteadyTime now) const;

  QuicEndpoint::Core& core;
  // The STUN servers asked for this endpoint's public address and what each UDP path learnt, the
  // binding requests awaiting an answer (to a STUN server, or a probe of a connection's round),
  // the node's own direct addresses, and when each peer last had a round.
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
  boost::asio::steady_timer timer;

 private:
  void on_direct_tick();
  void ask_stun_servers(SteadyTime now);
  void answer_probe(PathId path_id, const SocketAddr& from, const StunTransactionId& transaction);
  void on_probe_answered(Conn& conn, const PendingStun& pending);
  void run_punch(Conn& conn, SteadyTime now);
  void send_probes(Conn& conn, SteadyTime now);
  void fall_back(Conn& conn, SteadyTime now);
  // This side's candidates: its public addresses, then its direct ones (as many as a message holds;
  // the peer keeps kMaxCandidates of them).
  std::vector<SocketAddr> own_candidates() const;
  // The candidates of a peer's announcement that may be probed: distinct, dialable, of a family a
  // UDP path has, not probed by another round now, on a host with fewer than kMaxProbedPerHost
  // addresses probed now, at most kMaxCandidates.
  std::vector<SocketAddr> keep_candidates(const Conn& conn, const std::vector<SocketAddr>& announced) const;
  std::optional<PathId> udp_path_of(SocketAddr::Family family) const;
};

}  // namespace vortan::net::quic
