// Direct paths beside the relays: the endpoint's public address learnt from STUN servers through
// its own UDP sockets, the coordinated punching of connections that run over a relay (both sides
// announce their candidates in a path message, then probe each other's at once), the move of a
// dialled connection to the first direct path that answers, and its way back to the relay when
// that path goes quiet, with the next round after a growing pause.
#include "net/quic/direct_paths.hpp"

#include <algorithm>
#include <set>

#include "net/quic/endpoint_core.hpp"

namespace vortan::net::quic {

namespace {

StunTransactionId new_transaction() {
  StunTransactionId id{};
  random_bytes(id.data(), id.size());
  return id;
}

std::uint64_t new_round() {
  std::uint64_t round = 0;
  random_bytes(reinterpret_cast<std::uint8_t*>(&round), sizeof round);
  return round | 1;  // never 0, which means no round
}

}  // namespace

void DirectPaths::remember_direct(const Conn& conn, SteadyTime now) {
  if (conn.server || !conn.peer_id || core.on_relay(conn)) return;
  auto found = known_direct.find(*conn.peer_id);
  if (found == known_direct.end() && known_direct.size() >= kMaxKnownDirect) {
    const auto oldest = std::min_element(known_direct.begin(), known_direct.end(), [](const auto& a, const auto& b) {
      return a.second.heard < b.second.heard;
    });
    known_direct.erase(oldest);
  }
  known_direct[*conn.peer_id] = KnownDirect{PathTarget{conn.path, conn.remote}, now};
}

void DirectPaths::forget_direct(const Conn& conn) {
  if (conn.peer_id) known_direct.erase(*conn.peer_id);
}

std::optional<PathTarget> DirectPaths::known_direct_of(const EndpointId& id, SteadyTime now) const {
  const auto found = known_direct.find(id);
  if (found == known_direct.end() || now - found->second.heard >= kKnownDirectFor) return std::nullopt;
  if (!core.paths.contains(found->second.target.path)) return std::nullopt;
  return found->second.target;
}

std::optional<PathId> DirectPaths::udp_path_of(SocketAddr::Family family) const {
  for (PathId id : core.udp_order) {
    const auto found = core.paths.find(id);
    if (found != core.paths.end() && found->second.path->local_address().family == family) return id;
  }
  return std::nullopt;
}

// --- the tick ------------------------------------------------------------------------------------

void DirectPaths::arm_direct_timer() {
  if (core.closed) return;
  timer.expires_after(kProbeInterval);
  timer.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    std::unique_lock lock(core.wait->mutex);
    if (core.closed) return;
    on_direct_tick();
    core.rounds.finish_round(lock);
    lock.lock();
    arm_direct_timer();
  });
}

void DirectPaths::on_direct_tick() {
  const auto now = std::chrono::steady_clock::now();
  bool unanswered = false;
  std::erase_if(pending_stun, [&](const auto& entry) {
    const bool expired = now - entry.second.sent > kStunAnswerTime;
    unanswered = unanswered || (expired && entry.second.round == 0);
    return expired;
  });
  // A binding request or its answer lost on the way is asked again once its answer time is over,
  // not at the next refresh: on a lossy link the node would go 25 s without a public address.
  if (unanswered) next_stun = now;
  std::erase_if(last_round_of_peer, [&](const auto& entry) { return now - entry.second > kMinRoundInterval; });
  std::erase_if(known_direct, [&](const auto& entry) { return now - entry.second.heard >= kKnownDirectFor; });
  if (!stun_servers.empty() && now >= next_stun) ask_stun_servers(now);
  const auto held = core.conns;
  for (const auto& conn : held) run_punch(*conn, now);
}

void DirectPaths::ask_stun_servers(SteadyTime now) {
  next_stun = now + kStunRefresh;
  for (const auto& server : stun_servers) {
    const auto path = udp_path_of(server.family);
    if (!path || pending_stun.size() >= kMaxPendingStun) continue;
    const auto transaction = new_transaction();
    pending_stun[transaction] = PendingStun{*path, server, now, {}, 0};
    const auto request = stun_binding_request(transaction);
    core.pacing.queue_to(PathTarget{*path, server}, request, request.size());
  }
}

// --- STUN datagrams --------------------------------------------------------------------------------

void DirectPaths::on_stun(PathId path_id, const SocketAddr& from, std::span<const std::uint8_t> datagram) {
  const auto message = parse_stun(datagram);
  if (!message) return;
  if (message->kind == StunMessage::Kind::BindingRequest) {
    answer_probe(path_id, from, message->transaction);
    return;
  }
  // Only an answer to a request of ours, from where it went, counts.
  const auto found = pending_stun.find(message->transaction);
  if (found == pending_stun.end() || found->second.path != path_id || found->second.to != from) return;
  const PendingStun pending = found->second;
  pending_stun.erase(found);
  if (pending.round == 0) {
    if (reflexive[path_id] != *message->mapped) {
      reflexive[path_id] = *message->mapped;
      core.rounds.wake_needed = true;
    }
    return;
  }
  if (auto conn = pending.conn.lock()) on_probe_answered(*conn, pending);
}

void DirectPaths::answer_probe(PathId path_id, const SocketAddr& from, const StunTransactionId& transaction) {
  // A probe is answered only for a connection whose peer announced the address it comes from, and
  // only so often: nobody else can make this socket answer anything.
  for (const auto& conn : core.conns) {
    Punch& punch = conn->punch;
    if (!punch.probing || punch.answers >= kProbesPerCandidate * punch.candidates.size()) continue;
    if (std::find(punch.candidates.begin(), punch.candidates.end(), from) == punch.candidates.end()) continue;
    ++punch.answers;
    const auto answer = stun_binding_success(transaction, from);
    core.pacing.queue_to(PathTarget{path_id, from}, answer, answer.size());
    return;
  }
}

void DirectPaths::on_probe_answered(Conn& conn, const PendingStun& pending) {
  Punch& punch = conn.punch;
  if (conn.server || conn.ended() || !conn.engine || pending.round != punch.round || !punch.probing) return;
  if (punch.migrating || !core.on_relay(conn)) return;
  // The first pair that answered: QUIC validates it, and the connection moves once it has.
  const SockAddr remote_sa = to_sockaddr(pending.to);
  const ngtcp2_path path = engine_path(core.paths.at(pending.path).local_sa, remote_sa);
  const int rv = ngtcp2_conn_initiate_migration(conn.engine, &path, timestamp());
  if (rv != 0) {
    end_round(conn, std::chrono::steady_clock::now(), true);
    return;
  }
  punch.migrating = true;
  punch.probing = false;
  core.rounds.touch(conn);
}

// --- rounds ----------------------------------------------------------------------------------------

std::vector<SocketAddr> DirectPaths::own_candidates() const {
  // In the order they were found, each once: a set of those seen, since the list set for this
  // side can be long and a round's message is made on the packet thread.
  std::vector<SocketAddr> own;
  std::set<SocketAddr> seen;
  auto add = [&](const SocketAddr& addr) {
    if (seen.insert(addr).second) own.push_back(addr);
  };
  for (const auto& [path, addr] : reflexive) add(addr);
  for (const auto& addr : local_candidates) add(addr);
  return own;
}

std::vector<SocketAddr> DirectPaths::keep_candidates(const Conn& conn,
                                                            const std::vector<SocketAddr>& announced) const {
  // What the other rounds probe now: at most kMaxPunchRounds × kMaxCandidates addresses, gathered
  // once rather than for each of the (up to thousands of) announced candidates.
  std::vector<SocketAddr> probed;
  for (const auto& other : core.conns) {
    if (other.get() == &conn || !other->punch.probing) continue;
    probed.insert(probed.end(), other->punch.candidates.begin(), other->punch.candidates.end());
  }
  std::vector<SocketAddr> kept;
  for (const auto& candidate : announced) {
    if (kept.size() == kMaxCandidates) break;
    if (!dialable(candidate) || !udp_path_of(candidate.family)) continue;
    if (std::find(kept.begin(), kept.end(), candidate) != kept.end()) continue;
    // One address is probed by one round at a time, whoever names it, and one host's addresses
    // by at most kMaxProbedPerHost at once.
    if (std::find(probed.begin(), probed.end(), candidate) != probed.end()) continue;
    const auto same_host = [&](const SocketAddr& other) {
      return other.family == candidate.family && other.ip == candidate.ip;
    };
    const auto on_host = std::count_if(kept.begin(), kept.end(), same_host) +
                         std::count_if(probed.begin(), probed.end(), same_host);
    if (static_cast<std::size_t>(on_host) < kMaxProbedPerHost) kept.push_back(candidate);
  }
  return kept;
}

void DirectPaths::on_path_message(Conn& conn, const PathMessage& message) {
  if (conn.state != Conn::State::Established || !conn.peer_id || !core.on_relay(conn)) return;
  Punch& punch = conn.punch;
  const auto now = std::chrono::steady_clock::now();
  if (message.kind == PathMessage::Kind::Answer) {
    if (conn.server || !punch.awaiting_answer || message.round != punch.round) return;
    punch.awaiting_answer = false;
  } else {
    if (!conn.server) return;
    if (message.round != punch.round) {
      // A new round: within the caps per peer and in total, or not at all.
      const std::size_t rounds = static_cast<std::size_t>(
          std::count_if(core.conns.begin(), core.conns.end(), [](const auto& other) { return other->punch.probing; }));
      if (rounds >= kMaxPunchRounds || last_round_of_peer.contains(*conn.peer_id)) return;
      const bool peer_busy = std::any_of(core.conns.begin(), core.conns.end(), [&](const auto& other) {
        return other->punch.probing && other->peer_id == conn.peer_id;
      });
      if (peer_busy) return;
      last_round_of_peer[*conn.peer_id] = now;
      punch.round = message.round;
    } else if (punch.probing) {
      // The offer came again: the answer was lost, the round goes on.
      conn.path_message_out = encode_path_message({PathMessage::Kind::Answer, punch.round, own_candidates()});
      core.rounds.request_flush(conn);
      return;
    } else {
      return;
    }
    conn.path_message_out = encode_path_message({PathMessage::Kind::Answer, punch.round, own_candidates()});
    core.rounds.request_flush(conn);
  }
  punch.candidates = keep_candidates(conn, message.candidates);
  punch.probes.assign(punch.candidates.size(), 0);
  punch.answers = 0;
  punch.probing = !punch.candidates.empty();
  punch.started = now;
  punch.next_probe = now;
  if (punch.probing) {
    send_probes(conn, now);
  } else if (!conn.server) {
    end_round(conn, now, true);
  }
}

void DirectPaths::run_punch(Conn& conn, SteadyTime now) {
  if (conn.state != Conn::State::Established || !conn.engine) return;
  Punch& punch = conn.punch;
  if (punch.probing) {
    if (now - punch.started >= kPunchRoundTime) {
      punch.probing = false;
      if (!conn.server && !punch.migrating) end_round(conn, now, true);
    } else {
      send_probes(conn, now);
    }
  }
  if (conn.server || punch.unsupported) return;
  if (!core.on_relay(conn)) {
    if (now - conn.last_heard >= kDirectSilence) {
      fall_back(conn, now);
    } else {
      remember_direct(conn, conn.last_heard);
    }
    return;
  }
  if (punch.migrating || punch.probing) return;
  if (punch.awaiting_answer) {
    if (now - punch.offer_at < kOfferResend) return;
    if (punch.offers_sent >= kOfferSends) {
      punch.awaiting_answer = false;
      end_round(conn, now, true);
      return;
    }
  } else {
    if (now < punch.next_round) return;
    punch.round = new_round();
    punch.awaiting_answer = true;
    punch.offers_sent = 0;
  }
  ++punch.offers_sent;
  punch.offer_at = now;
  conn.path_message_out = encode_path_message({PathMessage::Kind::Offer, punch.round, own_candidates()});
  core.rounds.touch(conn);
}

void DirectPaths::send_probes(Conn& conn, SteadyTime now) {
  Punch& punch = conn.punch;
  if (now < punch.next_probe) return;
  punch.next_probe = now + kProbeInterval;
  for (std::size_t i = 0; i < punch.candidates.size(); ++i) {
    if (punch.probes[i] >= kProbesPerCandidate || pending_stun.size() >= kMaxPendingStun) continue;
    const auto& candidate = punch.candidates[i];
    const auto path = udp_path_of(candidate.family);
    if (!path) continue;
    ++punch.probes[i];
    const auto transaction = new_transaction();
    pending_stun[transaction] = PendingStun{*path, candidate, now, conn.weak_from_this(), punch.round};
    const auto probe = stun_binding_request(transaction);
    core.pacing.queue_to(PathTarget{*path, candidate}, probe, probe.size());
  }
}

void DirectPaths::end_round(Conn& conn, SteadyTime now, bool failed) {
  Punch& punch = conn.punch;
  punch.probing = false;
  punch.awaiting_answer = false;
  if (!failed || conn.server) return;
  punch.next_round = now + punch.backoff;
  punch.backoff = std::min(punch.backoff * 2, kMaxPunchRetry);
}

void DirectPaths::fall_back(Conn& conn, SteadyTime now) {
  forget_direct(conn);
  if (!conn.relay_home || !core.paths.contains(conn.relay_home->path)) return;
  const SockAddr remote_sa = to_sockaddr(conn.relay_home->remote);
  const ngtcp2_path path = engine_path(core.paths.at(conn.relay_home->path).local_sa, remote_sa);
  if (ngtcp2_conn_initiate_immediate_migration(conn.engine, &path, timestamp()) != 0) return;
  core.sync_path(conn);
  end_round(conn, now, true);
  core.rounds.touch(conn);
}

void DirectPaths::write_path_message(Conn& conn, ngtcp2_tstamp now) {
  if (!conn.path_message_out || conn.state != Conn::State::Established) return;
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  ngtcp2_vec data{conn.path_message_out->data(), conn.path_message_out->size()};
  int accepted = 0;
  const std::size_t packet_size = std::min(kMaxPacketBytes, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn.engine));
  const ngtcp2_ssize size =
      ngtcp2_conn_writev_datagram(conn.engine, &storage.path, &info, core.pacing.scratch.data(), packet_size, &accepted,
                                  NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &data, 1, now);
  if (size == 0) return;  // congestion: the message goes with a later write
  conn.path_message_out.reset();
  if (size == NGTCP2_ERR_INVALID_STATE || size == NGTCP2_ERR_INVALID_ARGUMENT) {
    conn.punch.unsupported = true;
    conn.punch.awaiting_answer = false;
    return;
  }
  if (size < 0) {
    core.on_engine_error(conn, static_cast<int>(size));
    return;
  }
  if (const auto target = core.target_of(storage.path)) {
    core.pacing.queue_to(*target, std::span<const std::uint8_t>(core.pacing.scratch.data(), static_cast<std::size_t>(size)),
             static_cast<std::size_t>(size));
  }
}

// --- the endpoint's side -----------------------------------------------------------------------------

void QuicEndpoint::set_stun_servers(std::vector<SocketAddr> servers) {
  std::vector<SocketAddr> kept;
  for (const auto& server : servers) {
    if (kept.size() < kMaxStunServers && dialable(server) && std::find(kept.begin(), kept.end(), server) == kept.end()) {
      kept.push_back(server);
    }
  }
  std::lock_guard lock(core_->wait->mutex);
  if (core_->direct.stun_servers == kept) return;
  core_->direct.stun_servers = std::move(kept);
  core_->direct.next_stun = {};
}

void QuicEndpoint::set_local_candidates(std::vector<SocketAddr> candidates) {
  std::lock_guard lock(core_->wait->mutex);
  core_->direct.local_candidates = std::move(candidates);
}

std::vector<SocketAddr> QuicEndpoint::public_addresses() const {
  std::lock_guard lock(core_->wait->mutex);
  std::vector<SocketAddr> found;
  for (const auto& [path, addr] : core_->direct.reflexive) found.push_back(addr);
  return found;
}

std::optional<SocketAddr> QuicEndpoint::known_direct(const EndpointId& id) const {
  std::lock_guard lock(core_->wait->mutex);
  const auto known = core_->direct.known_direct_of(id, std::chrono::steady_clock::now());
  if (!known) return std::nullopt;
  return known->remote;
}

std::map<EndpointId, PeerPath> QuicEndpoint::peer_paths() const {
  std::lock_guard lock(core_->wait->mutex);
  std::map<EndpointId, PeerPath> found;
  for (const auto& conn : core_->conns) {
    if (conn->state != Conn::State::Established || !conn->peer_id) continue;
    const PeerPath path = core_->on_relay(*conn) ? PeerPath::Relay : PeerPath::Direct;
    auto [at, inserted] = found.emplace(*conn->peer_id, path);
    if (!inserted && path == PeerPath::Direct) at->second = PeerPath::Direct;
  }
  return found;
}

}  // namespace vortan::net::quic
