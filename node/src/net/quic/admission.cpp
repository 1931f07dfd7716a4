// Admission of incoming connections: the caps on connections and half-open handshakes per source,
// per peer and in total, the stateless Retry past a threshold of half-open handshakes, and the
// refusals.
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>

#include "base/error.hpp"
#include "net/quic/endpoint_core.hpp"

namespace vortan::net::quic {

namespace {

// The source an incoming connection counts against. An IPv4 address mapped into IPv6 is the
// IPv4 address.
SourceKey source_of(PathId path_id, bool udp, const SocketAddr& from) {
  SourceKey key;
  if (!udp) {
    key.path = path_id;
    key.v6 = from.family == SocketAddr::Family::V6;
    key.network = from.ip;
    return key;
  }
  const auto& ip = from.ip;
  const bool mapped = from.family == SocketAddr::Family::V6 &&
                      std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t byte) { return byte == 0; }) &&
                      ip[10] == 0xff && ip[11] == 0xff;
  if (from.family == SocketAddr::Family::V4) {
    std::copy_n(ip.begin(), 4, key.network.begin());
  } else if (mapped) {
    std::copy_n(ip.begin() + 12, 4, key.network.begin());
  } else {
    key.v6 = true;
    std::copy_n(ip.begin(), 8, key.network.begin());
  }
  return key;
}

// The prefix a source belongs to: its /24 or /48 network on a UDP path; the whole path otherwise.
PrefixKey prefix_of(const SourceKey& source) {
  PrefixKey key;
  key.path = source.path;
  if (source.path != 0) return key;
  key.v6 = source.v6;
  std::copy_n(source.network.begin(), source.v6 ? 6 : 3, key.network.begin());
  return key;
}

}  // namespace

void QuicEndpoint::Core::accept_initial(PathId path_id, const SocketAddr& from,
                                        std::span<const std::uint8_t> datagram) {
  ngtcp2_pkt_hd header{};
  if (ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0) return;
  const PathEntry& entry = paths.at(path_id);
  if (!settings.accept_alpn || closed) {
    refuse(entry, from, header);
    return;
  }
  const SockAddr remote_sa = to_sockaddr(from);
  // A Retry token proves that the sender receives at its address; it carries the first packet's
  // destination id, which the handshake has to confirm. Tokens of any other kind are not ours.
  std::optional<ngtcp2_cid> original_dcid;
  if (header.token.len > 0 && header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid{};
    if (ngtcp2_crypto_verify_retry_token(&odcid, header.token.base, header.token.len, retry_secret.data(),
                                         retry_secret.size(), header.version, remote_sa.get(), remote_sa.size,
                                         &header.dcid, engine_duration(settings.incoming_handshake_timeout),
                                         timestamp()) != 0) {
      refuse(entry, from, header, NGTCP2_INVALID_TOKEN);
      return;
    }
    original_dcid = odcid;
  }
  if (!original_dcid && admission.incoming_handshakes >= settings.retry_after_handshakes) {
    send_retry(entry, from, header);
    return;
  }
  const SourceKey source = source_of(path_id, entry.udp != nullptr, from);
  const PrefixKey prefix = prefix_of(source);
  if (!admission.admits(source, prefix, original_dcid.has_value())) {
    refuse(entry, from, header);
    return;
  }
  // A handshake proven by its Retry token is never kept out by others' half-open ones: when every
  // handshake slot is taken, the source that holds most of them gives its oldest up.
  if (original_dcid && admission.incoming_handshakes >= settings.max_incoming_handshakes) {
    const auto victim = handshake_victim(source);
    if (!victim) {
      refuse(entry, from, header);
      return;
    }
    end(*victim, CloseInfo{CloseInfo::Kind::Transport, false, NGTCP2_CONNECTION_REFUSED,
                           "room made for a proven handshake"});
  }
  auto conn = std::make_shared<Conn>(*this, true, io);
  conn->path = path_id;
  conn->remote = from;
  conn->local_sa = entry.local_sa;
  conn->remote_sa = remote_sa;
  const ngtcp2_cid scid = random_cid();
  const ngtcp2_path path{{conn->local_sa.get(), conn->local_sa.size}, {conn->remote_sa.get(), conn->remote_sa.size},
                         nullptr};
  const auto cb = callbacks(true);
  auto s = windows.engine_settings();
  s.handshake_timeout = std::min(s.handshake_timeout, engine_duration(settings.incoming_handshake_timeout));
  auto p = windows.engine_params();
  p.original_dcid = header.dcid;
  if (original_dcid) {
    p.original_dcid = *original_dcid;
    p.retry_scid = header.dcid;
    p.retry_scid_present = 1;
    s.token = header.token;
  }
  if (ngtcp2_conn_server_new(&conn->engine, &header.scid, &scid, &path, header.version, &cb, &s, &p, nullptr,
                             conn.get()) != 0) {
    return;
  }
  try {
    setup_tls(*conn);
  } catch (const NodeError&) {
    return;
  }
  register_cid(*conn, cid_key(scid.data, scid.datalen));
  register_cid(*conn, cid_key(header.dcid.data, header.dcid.datalen));
  conns.insert(conn);
  conn->source = source;
  conn->prefix = prefix;
  conn->counted_incoming = true;
  conn->counted_handshake = true;
  conn->accepted_at = std::chrono::steady_clock::now();
  ++admission.incoming;
  ++admission.incoming_handshakes;
  auto& count = admission.incoming_sources[source];
  ++count.connections;
  ++count.handshakes;
  ++admission.incoming_prefixes[prefix];
  read_into(*conn, path_id, from, datagram);
}

bool IncomingAdmission::admits(const SourceKey& source, const PrefixKey& prefix, bool proven) const {
  // The established connections are shared out when the handshake completes (admit_peer); here
  // only the handshakes and what one source or prefix holds are capped. A proven handshake may
  // take the place of another one (handshake_victim), so the total of handshakes does not refuse it.
  if ((!proven && incoming_handshakes >= settings.max_incoming_handshakes) ||
      incoming >= settings.max_incoming_connections + settings.max_incoming_handshakes) {
    return false;
  }
  const auto found = incoming_sources.find(source);
  const SourceCount held = found == incoming_sources.end() ? SourceCount{} : found->second;
  if (held.connections >= settings.max_incoming_per_source || held.handshakes >= settings.max_handshakes_per_source) {
    return false;
  }
  if (prefix.path != 0) return true;
  // A prefix at its share still takes a source's worth of handshakes beyond it: the keys behind
  // them are known only once they complete, and a key of the prefix that holds less than the
  // others there then takes the place of one of theirs (admit_peer).
  const auto in_prefix = incoming_prefixes.find(prefix);
  return in_prefix == incoming_prefixes.end() ||
         in_prefix->second < settings.max_incoming_per_prefix + settings.max_handshakes_per_source;
}

std::shared_ptr<Conn> QuicEndpoint::Core::handshake_victim(const SourceKey& source) const {
  const auto own = admission.incoming_sources.find(source);
  const std::size_t mine = own == admission.incoming_sources.end() ? 0 : own->second.handshakes;
  const SourceKey* largest = nullptr;
  std::size_t most = 0;
  for (const auto& [key, count] : admission.incoming_sources) {
    if (count.handshakes > most) {
      most = count.handshakes;
      largest = &key;
    }
  }
  if (!largest || !IncomingAdmission::gives_way(mine, most)) return nullptr;
  std::shared_ptr<Conn> victim;
  for (const auto& conn : conns) {
    if (!conn->counted_handshake || conn->ended() || conn->source != *largest) continue;
    if (!victim || conn->accepted_at < victim->accepted_at) victim = conn;
  }
  return victim;
}

bool IncomingAdmission::gives_way(std::size_t newcomer, std::size_t holder) {
  // A holder gives up one of its own to a newcomer that holds two fewer, so that the two do not
  // take turns, or to one that holds nothing at all, so that when every holder holds one a
  // newcomer still gets in.
  return newcomer + 1 < holder || (newcomer == 0 && holder > 0);
}

std::shared_ptr<Conn> QuicEndpoint::Core::eviction_victim(const PrefixKey& prefix, const EndpointId& peer,
                                                          bool within_prefix) const {
  // What each prefix and each peer within it holds of the established connections.
  std::map<PrefixKey, std::size_t> by_prefix;
  std::map<std::pair<PrefixKey, EndpointId>, std::size_t> by_peer;
  for (const auto& conn : conns) {
    if (!conn->counted_peer || conn->ended()) continue;
    ++by_prefix[conn->prefix];
    ++by_peer[{conn->prefix, *conn->peer_id}];
  }
  auto held = [](const auto& table, const auto& key) {
    const auto found = table.find(key);
    return found == table.end() ? std::size_t{0} : found->second;
  };
  // The largest prefix gives up a connection to a smaller one; within the newcomer's own prefix
  // (a relay path, or a network of many keys), the largest peer gives one up to a smaller peer.
  std::optional<PrefixKey> from_prefix;
  std::size_t largest = 0;
  for (const auto& [key, count] : by_prefix) {
    if (count > largest) {
      largest = count;
      from_prefix = key;
    }
  }
  if (!from_prefix) return nullptr;
  if (within_prefix || held(by_prefix, prefix) + 1 >= largest) from_prefix = prefix;
  std::size_t most = 0;
  for (const auto& [key, count] : by_peer) {
    if (key.first == *from_prefix) most = std::max(most, count);
  }
  if (most == 0) return nullptr;
  const std::size_t newcomer = *from_prefix == prefix ? held(by_peer, std::pair{prefix, peer}) : 0;
  if (*from_prefix == prefix && !IncomingAdmission::gives_way(newcomer, most)) return nullptr;
  // Of the connections of every peer that holds that most, whatever its key: one with no stream
  // open before one with, then the one idle longest, then the newest. The order of the keys
  // decides nothing, or a stranger could grind keys that sort after an honest peer's.
  std::shared_ptr<Conn> victim;
  for (const auto& conn : conns) {
    if (!conn->counted_peer || conn->ended() || conn->prefix != *from_prefix) continue;
    if (held(by_peer, std::pair{conn->prefix, *conn->peer_id}) != most) continue;
    if (!victim) {
      victim = conn;
      continue;
    }
    const bool idle = conn->streams.empty();
    const bool victim_idle = victim->streams.empty();
    if (idle != victim_idle) {
      if (idle) victim = conn;
      continue;
    }
    if (conn->last_active != victim->last_active ? conn->last_active < victim->last_active
                                                 : conn->established_at > victim->established_at) {
      victim = conn;
    }
  }
  // Within the newcomer's own prefix, a holder of no more than one beyond the newcomer gives way
  // only with a connection it is not using: a stream in flight is never cut for a newcomer that
  // brings nothing yet. A prefix that holds two or more beyond the newcomer's gives one up
  // whatever it is doing, or keys of a connection each, every one holding a stream open, would
  // keep every newcomer out for as long as they stayed.
  if (victim && !victim->streams.empty() && *from_prefix == prefix && most <= newcomer + 1) return nullptr;
  return victim;
}

void QuicEndpoint::Core::send_retry(const PathEntry& entry, const SocketAddr& from, const ngtcp2_pkt_hd& header) {
  const SockAddr remote_sa = to_sockaddr(from);
  const ngtcp2_cid retry_scid = random_cid();
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const auto token_size = ngtcp2_crypto_generate_retry_token(
      token.data(), retry_secret.data(), retry_secret.size(), header.version, remote_sa.get(), remote_sa.size,
      &retry_scid, &header.dcid, timestamp());
  if (token_size < 0) return;
  std::vector<std::uint8_t> packet(kMaxPacketBytes);
  const auto size = ngtcp2_crypto_write_retry(packet.data(), packet.size(), header.version, &header.scid, &retry_scid,
                                              &header.dcid, token.data(), static_cast<std::size_t>(token_size));
  if (size <= 0) return;
  packet.resize(static_cast<std::size_t>(size));
  const std::size_t length = packet.size();
  pacing.outbox.push_back(Outgoing{entry.path, from, std::move(packet), length});
}

void QuicEndpoint::Core::refuse(const PathEntry& entry, const SocketAddr& from, const ngtcp2_pkt_hd& header,
                                std::uint64_t code) {
  std::vector<std::uint8_t> packet(kMaxPacketBytes);
  const auto size = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), header.version, &header.scid,
                                                         &header.dcid, code, nullptr, 0);
  if (size <= 0) return;
  packet.resize(static_cast<std::size_t>(size));
  const std::size_t length = packet.size();
  pacing.outbox.push_back(Outgoing{entry.path, from, std::move(packet), length});
}

bool QuicEndpoint::Core::admit_peer(Conn& conn) {
  admission.leave_handshake(conn);
  auto found = admission.incoming_peers.find(*conn.peer_id);
  const std::size_t held = found == admission.incoming_peers.end() ? 0 : found->second;
  // The prefix's own share is full when its established connections reach it (on a UDP path):
  // then only a peer of the prefix makes room, for a peer of the same prefix.
  const bool prefix_full = conn.prefix.path == 0 && established_in(conn.prefix) >= settings.max_incoming_per_prefix;
  const bool full = prefix_full || admission.incoming_established >= settings.max_incoming_connections;
  std::shared_ptr<Conn> victim;
  if (held < settings.max_incoming_per_peer && full) victim = eviction_victim(conn.prefix, *conn.peer_id, prefix_full);
  if (held >= settings.max_incoming_per_peer || (full && !victim)) {
    ngtcp2_connection_close_error error{};
    ngtcp2_connection_close_error_set_transport_error(&error, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    write_close(conn, error);
    end(conn, CloseInfo{CloseInfo::Kind::Transport, false, NGTCP2_CONNECTION_REFUSED,
                        "the peer holds too many connections"});
    return false;
  }
  if (victim) {
    close_local(*victim, 0, "room made for another peer", CloseInfo::Kind::Local);
    admission.release_admission(*victim);
    found = admission.incoming_peers.find(*conn.peer_id);  // the victim may have been this peer's last elsewhere
  }
  if (found == admission.incoming_peers.end()) found = admission.incoming_peers.emplace(*conn.peer_id, 0).first;
  ++found->second;
  ++admission.incoming_established;
  conn.counted_peer = true;
  return true;
}

std::size_t QuicEndpoint::Core::established_in(const PrefixKey& prefix) const {
  return static_cast<std::size_t>(std::count_if(conns.begin(), conns.end(), [&](const auto& conn) {
    return conn->counted_peer && !conn->ended() && conn->prefix == prefix;
  }));
}

void IncomingAdmission::leave_handshake(Conn& conn) {
  if (!conn.counted_handshake) return;
  conn.counted_handshake = false;
  --incoming_handshakes;
  --incoming_sources.at(conn.source).handshakes;
}

void IncomingAdmission::release_admission(Conn& conn) {
  leave_handshake(conn);
  if (conn.counted_incoming) {
    conn.counted_incoming = false;
    --incoming;
    auto found = incoming_sources.find(conn.source);
    if (--found->second.connections == 0) incoming_sources.erase(found);
    auto in_prefix = incoming_prefixes.find(conn.prefix);
    if (--in_prefix->second == 0) incoming_prefixes.erase(in_prefix);
  }
  if (conn.counted_peer) {
    conn.counted_peer = false;
    --incoming_established;
    auto found = incoming_peers.find(*conn.peer_id);
    if (--found->second == 0) incoming_peers.erase(found);
  }
}

}  // namespace vortan::net::quic
