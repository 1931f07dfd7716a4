// The endpoint core's connection table: the set-up of connections and their TLS, the packets read
// into the engines, the refusals the paths report, and how connections close and are forgotten.
#include "net/quic/endpoint_core.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/post.hpp>

#include <array>
#include <chrono>
#include <cstring>

#include "base/error.hpp"

namespace vortan::net::quic {

namespace {

// The lengths are compared first, so an IPv4 address of 16 bytes never matches an IPv6 one of 28,
// and memcmp reads no further than the known address. The comparison is by raw bytes, so both
// sides must have been filled in the same way.
bool same_sockaddr(const ngtcp2_addr& addr, const SockAddr& known) {
  return addr.addrlen == known.size && std::memcmp(addr.addr, known.get(), known.size) == 0;
}

}  // namespace

QuicEndpoint::Core::Core(const NodeKey& key, QuicSettings given) : settings(std::move(given)), identity(key) {
  random_bytes(retry_secret.data(), retry_secret.size());
}

// --- set-up of connections -----------------------------------------------------------------------

ngtcp2_conn* QuicEndpoint::Core::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Conn*>(ref->user_data)->engine;
}

// The pointer is the one given to the engine at its creation, such as conn.get() in start_client.
// It owns nothing, so the Conn must stay alive for as long as its engine can call back.
Conn& QuicEndpoint::Core::conn_of(void* user_data) { return *static_cast<Conn*>(user_data); }

// Runs during the handshake, where a result of -1 fails it. The reason left in conn.failure is
// what on_engine_error later puts into the close text, and peer_id is set only when both checks
// have passed.
int QuicEndpoint::Core::check_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  Conn& conn = *static_cast<Conn*>(ref->user_data);
  const auto key = peer_key(session);
  if (!key) {
    conn.failure = "the peer presented no Ed25519 certificate";
    return -1;
  }
  // Only a dialled connection carries an expected_id, set by start_client. Without one, whatever
  // key the peer presents becomes its id.
  if (conn.expected_id && *conn.expected_id != *key) {
    conn.failure = "the peer is not the dialled endpoint";
    return -1;
  }
  conn.peer_id = key;
  return 0;
}

// The callbacks run inside engine calls such as ngtcp2_conn_read_pkt, where the engine may be
// neither written from nor freed. They therefore change state and set flags, and read_into does
// the rest once the call has returned. They are plain C function pointers, so they capture nothing
// and find the connection through user_data.
ngtcp2_callbacks QuicEndpoint::Core::callbacks(bool server) const {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, size);
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size,
                                void* user_data) {
    Conn& conn = conn_of(user_data);
    cid->datalen = size;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, size) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    // on_datagram finds a connection by the destination id of the packet, so the new id has to be
    // in the table before the peer can use it.
    conn.core.register_cid(conn, cid_key(cid->data, cid->datalen));
    return 0;
  };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    Conn& conn = conn_of(user_data);
    conn.core.unregister_cid(conn, cid_key(cid->data, cid->datalen));
    return 0;
  };
  cb.handshake_completed = [](ngtcp2_conn*, void* user_data) {
    Conn& conn = conn_of(user_data);
    gnutls_datum_t chosen{};
    const std::string& wanted = conn.server ? *conn.core.settings.accept_alpn : conn.core.settings.dial_alpn;
    // The agreed name is not null-terminated, hence the view with its size. Failing here also
    // stops a handshake that ended with no protocol in common.
    if (gnutls_alpn_get_selected_protocol(conn.session, &chosen) != 0 ||
        std::string_view(reinterpret_cast<const char*>(chosen.data), chosen.size) != wanted) {
      conn.failure = "the peer does not speak " + wanted;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (!conn.peer_id) {
      conn.failure = "the peer presented no Ed25519 certificate";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Only a flag: read_into calls on_established after the packet has been read, because that
    // step may close this and other connections, which writes packets.
    conn.handshake_done = true;
    return 0;
  };
  cb.stream_open = [](ngtcp2_conn* engine, std::int64_t stream_id, void* user_data) {
    Conn& conn = conn_of(user_data);
    if (!ngtcp2_is_bidi_stream(stream_id) || ngtcp2_conn_is_local_stream(engine, stream_id)) return 0;
    auto stream = std::make_shared<Stream>(stream_id);
    conn.streams.emplace(stream_id, stream);
    // Counted before admission, so a refused stream counts too. It stays in conn.streams like the
    // others, and stream_close takes one off for each stream of the peer's it finds there, which
    // keeps the count balanced.
    conn.core.count_peer_stream(conn);
    conn.last_active = std::chrono::steady_clock::now();
    if (!conn.core.admit_stream(conn, conn.last_active)) {
      // Nobody reads it: what it brings is dropped as it comes, and the answer goes out once the
      // packet has been read.
      stream->refused = true;
      stream->reader_gone = true;
      conn.refused_streams.push_back(std::move(stream));
      return 0;
    }
    conn.incoming_streams.push_back(stream);
    conn.core.wait->wake(conn.accept_waits);
    return 0;
  };
  cb.recv_stream_data = [](ngtcp2_conn* engine, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                           const std::uint8_t* data, std::size_t size, void* user_data, void*) {
    Conn& conn = conn_of(user_data);
    auto found = conn.streams.find(stream_id);
    if (found == conn.streams.end() || found->second->reader_gone) {
      // Nobody will read these bytes: give their credit back at once.
      ngtcp2_conn_extend_max_stream_offset(engine, stream_id, size);
      // The connection's window is shared by all its streams, so without this the dropped bytes
      // would slowly take the credit of streams that are still read.
      ngtcp2_conn_extend_max_offset(engine, size);
      return 0;
    }
    Stream& stream = *found->second;
    const std::uint64_t before = stream.buffered;
    // A lone FIN brings no bytes and must not leave an empty chunk in the buffer.
    if (size > 0) {
      stream.received.emplace_back(data, data + size);
      stream.buffered += size;
      stream.received_total += size;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.fin_received = true;
    // Early bytes that land in an empty buffer wake the reader at once, which keeps short
    // exchanges quick. Later ones do so only on crossing the threshold: were kReadWakeBytes 1000,
    // going from 900 to 1100 wakes and going from 1100 to 1300 does not. The rest is left to
    // wake_readers_soon.
    const bool prompt = stream.received_total <= kPromptReadBytes && before == 0;
    const bool plenty = before < kReadWakeBytes && stream.buffered >= kReadWakeBytes;
    if (stream.fin_received || prompt || plenty) {
      conn.core.rounds.wake_needed = true;
    } else if (size > 0) {
      conn.core.rounds.wake_readers_soon();
    }
    return 0;
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t size,
                                   void* user_data, void*) {
    Conn& conn = conn_of(user_data);
    conn.pacer.on_acked(size);
    auto found = conn.streams.find(stream_id);
    if (found != conn.streams.end()) {
      Stream& stream = *found->second;
      // Acknowledgements are reported in order and without gaps, so the end of the range covers
      // all before it: offset 1000 with size 500 means that the first 1500 bytes have arrived.
      stream.release_acked(offset + size);
      // A writer waits until no more than room_at bytes are unacknowledged. With 10000 written,
      // 7000 acknowledged and room_at 4000, the 3000 left are few enough; clearing the flag makes
      // it one wake for each wait.
      if (stream.room_wanted && stream.written - stream.acked <= stream.room_at) {
        stream.room_wanted = false;
        conn.core.rounds.wake_needed = true;
      }
    }
    return 0;
  };
  cb.stream_close = [](ngtcp2_conn* engine, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                       void*) {
    Conn& conn = conn_of(user_data);
    auto found = conn.streams.find(stream_id);
    const bool known = found != conn.streams.end();
    bool refused = false;
    if (known) {
      // Read before the erase below, which may drop the last share of the stream. A reader that
      // holds its own share can still take what was received, while the outgoing bytes go now, as
      // the engine will not send them again.
      refused = found->second->refused;
      found->second->in_engine = false;
      found->second->outgoing.clear();
      found->second->outgoing_head = 0;
      conn.streams.erase(found);
    }
    // A finished stream of the peer's makes room for its next one, as its request rate allows,
    // and the connection is idle from now, not from when the stream was opened.
    if (ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(engine, stream_id)) {
      if (known) conn.core.uncount_peer_streams(conn, 1);
      conn.last_active = std::chrono::steady_clock::now();
      conn.core.give_back_stream(conn, refused, conn.last_active);
    }
    conn.core.rounds.wake_needed = true;
    return 0;
  };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void* user_data,
                       void*) {
    Conn& conn = conn_of(user_data);
    auto found = conn.streams.find(stream_id);
    if (found != conn.streams.end()) found->second->reset_code = code;
    conn.core.rounds.wake_needed = true;
    return 0;
  };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* user_data) {
    conn_of(user_data).core.rounds.wake_needed = true;
    return 0;
  };
  cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size, void* user_data) {
    Conn& conn = conn_of(user_data);
    // Anything that is not a path message of ours is dropped: the frame carries nothing else.
    if (auto message = decode_path_message(std::span<const std::uint8_t>(data, size))) {
      conn.core.direct.on_path_message(conn, *message);
    }
    return 0;
  };
  cb.path_validation = [](ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result result,
                          void* user_data) {
    Conn& conn = conn_of(user_data);
    // Only the dialling side moves a connection, and only a move it has begun itself is of
    // interest; other validations pass without a change to the round.
    if (conn.server || !conn.punch.migrating) return 0;
    const auto target = conn.core.target_of(*path);
    if (!target || !conn.core.paths.at(target->path).udp) return 0;
    conn.punch.migrating = false;
    const auto now = std::chrono::steady_clock::now();
    if (result == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) {
      // The connection's own path fields are left alone here: sync_path updates them after the
      // read, once the engine reports the new path as current.
      conn.punch.backoff = kFirstPunchRetry;
    } else {
      conn.core.direct.end_round(conn, now, true);
    }
    return 0;
  };
  return cb;
}

void QuicEndpoint::Core::setup_tls(Conn& conn) {
  // Without session tickets a connection is not resumed from an earlier one, so each handshake
  // brings the peer's certificate before check_peer.
  const unsigned flags = (conn.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS;
  if (gnutls_init(&conn.session, flags) != 0) throw NodeError::network("cannot start a TLS session");
  const std::string& alpn = conn.server ? *settings.accept_alpn : settings.dial_alpn;
  const int code = identity.configure(conn.session, conn.server, alpn, &Core::check_peer);
  // start_client enters the connection into by_cid and conns only after this set-up, so a throw
  // leaves nothing in the tables to undo.
  if (code != 0) throw NodeError::network(std::string("cannot set up TLS: ") + gnutls_strerror(code));
  conn.conn_ref.get_conn = &Core::get_conn;
  conn.conn_ref.user_data = &conn;
  // The session points to conn_ref and not to the Conn, because ngtcp2's crypto helpers and
  // check_peer both read the pointer as an ngtcp2_crypto_conn_ref. The engine must exist by now,
  // as the last step hands it the session.
  gnutls_session_set_ptr(conn.session, &conn.conn_ref);
  ngtcp2_conn_set_tls_native_handle(conn.engine, conn.session);
}

void QuicEndpoint::Core::register_cid(Conn& conn, std::string key) {
  // The table holds a share of the connection, and conn.cids lists the same keys so that forget
  // can find its entries without a search through the whole table.
  by_cid[key] = conn.shared_from_this();
  conn.cids.push_back(std::move(key));
}

void QuicEndpoint::Core::unregister_cid(Conn& conn, const std::string& key) {
  auto found = by_cid.find(key);
  // An entry may have been overwritten by another connection that registered the same key, so it
  // is erased only while it still belongs to this one.
  if (found != by_cid.end() && found->second.get() == &conn) by_cid.erase(found);
  std::erase(conn.cids, key);
}

std::shared_ptr<Conn> QuicEndpoint::Core::start_client(const EndpointId& id, const PathTarget& target) {
  auto found = paths.find(target.path);
  if (found == paths.end()) throw NodeError::network("no such packet path");
  auto conn = std::make_shared<Conn>(*this, false, io);
  conn->path = target.path;
  conn->remote = target.remote;
  conn->local_sa = found->second.local_sa;
  conn->remote_sa = to_sockaddr(target.remote);
  conn->expected_id = id;
  // The destination id is a throwaway value for the first packets, until the server names its own.
  // The source id is the one the peer will send to, so only that one is registered below.
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  const ngtcp2_path path{{conn->local_sa.get(), conn->local_sa.size}, {conn->remote_sa.get(), conn->remote_sa.size},
                         nullptr};
  const auto cb = callbacks(false);
  const auto s = windows.engine_settings();
  const auto p = windows.engine_params();
  const int rv = ngtcp2_conn_client_new(&conn->engine, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                                        nullptr, conn.get());
  if (rv != 0) throw NodeError::network(std::string("cannot start a connection: ") + ngtcp2_strerror(rv));
  setup_tls(*conn);
  register_cid(*conn, cid_key(scid.data, scid.datalen));
  conns.insert(conn);
  return conn;
}

// --- the paths ---------------------------------------------------------------------------------------

std::optional<PathTarget> QuicEndpoint::Core::target_of(const ngtcp2_path& path) const {
  // The local address alone decides, and the first match wins, so each path needs a local address
  // of its own. The remote address is taken over as the engine has it.
  for (const auto& [id, entry] : paths) {
    if (same_sockaddr(path.local, entry.local_sa)) return PathTarget{id, from_sockaddr(path.remote.addr)};
  }
  return std::nullopt;
}

bool QuicEndpoint::Core::on_relay(const Conn& conn) const {
  const auto found = paths.find(conn.path);
  // A path that has been removed gives false, the same answer as a UDP path.
  return found != paths.end() && found->second.udp == nullptr;
}

// Brings the connection's fields in line with the path its engine uses now, after each packet
// read. The engine may have moved by itself, when a peer migrated or a validation succeeded.
void QuicEndpoint::Core::sync_path(Conn& conn) {
  if (!conn.engine) return;
  const auto target = target_of(*ngtcp2_conn_get_path(conn.engine));
  if (!target || (target->path == conn.path && target->remote == conn.remote)) return;
  conn.path = target->path;
  conn.remote = target->remote;
  conn.local_sa = paths.at(target->path).local_sa;
  conn.remote_sa = to_sockaddr(target->remote);
  // The new path starts with a fresh time, so that silence on the old one is not held against it.
  conn.last_heard = std::chrono::steady_clock::now();
  rounds.wake_needed = true;
  if (conn.server) return;
  // On a direct path the dialling side pings while idle, so that silence means the path is gone.
  const bool on_direct_path = !on_relay(conn);
  ngtcp2_conn_set_keep_alive_timeout(conn.engine, on_direct_path ? engine_duration(kDirectKeepAlive) : UINT64_MAX);
  if (on_direct_path) {
    conn.punch.migrating = false;
    conn.punch.probing = false;
    conn.punch.backoff = kFirstPunchRetry;
    direct.remember_direct(conn, conn.last_heard);
  }
}

// --- packets in ----------------------------------------------------------------------------------

void QuicEndpoint::Core::on_datagram(PathId path_id, const SocketAddr& from, std::span<const std::uint8_t> datagram) {
  if (closed || !paths.contains(path_id)) return;
  // STUN and QUIC share the UDP socket, so this test has to come before the bytes are taken for a
  // QUIC packet. Relay paths skip it.
  if (paths.at(path_id).udp && looks_like_stun(datagram)) {
    direct.on_stun(path_id, from, datagram);
    return;
  }
  ngtcp2_version_cid ids{};
  // Short-header packets do not carry the length of their destination id, so the decoder is told
  // it. This works only while every id this side hands out is kCidBytes long.
  if (ngtcp2_pkt_decode_version_cid(&ids, datagram.data(), datagram.size(), kCidBytes) != 0) return;
  auto found = by_cid.find(cid_key(ids.dcid, ids.dcidlen));
  if (found == by_cid.end()) {
    accept_initial(path_id, from, datagram);
    return;
  }
  // A copy of the share, not a reference: reading the packet may end the connection and erase its
  // table entries, and the object must last until the return.
  auto conn = found->second;
  if (conn->state == Conn::State::Closing) {
    // The engine is already released in this state, so a late packet is answered with the stored
    // close packet, in case the peer missed the first one.
    if (!conn->close_packet.empty()) pacing.queue_packet(*conn, conn->close_packet, conn->close_packet.size());
    return;
  }
  read_into(*conn, path_id, from, datagram);
}

void QuicEndpoint::Core::read_into(Conn& conn, PathId path_id, const SocketAddr& from,
                                   std::span<const std::uint8_t> datagram) {
  if (!conn.engine || conn.ended()) return;
  const bool same = path_id == conn.path && from == conn.remote;
  const SockAddr arrived_sa = same ? conn.remote_sa : to_sockaddr(from);
  const ngtcp2_path path = engine_path(same ? conn.local_sa : paths.at(path_id).local_sa, arrived_sa);
  ngtcp2_pkt_info info{};
  const int rv = ngtcp2_conn_read_pkt(conn.engine, &path, &info, datagram.data(), datagram.size(), timestamp());
  if (rv != 0) {
    on_engine_error(conn, rv);
    return;
  }
  answer_refused(conn);
  // Tested before sync_path may change conn.path. Packets that arrive on another path do not
  // count, so traffic over the relay cannot hide that the direct path has gone quiet.
  if (path_id == conn.path) conn.last_heard = std::chrono::steady_clock::now();
  // This may close the connection and release its engine, which is why sync_path starts by
  // checking that there still is one.
  if (conn.handshake_done && conn.state == Conn::State::Handshaking) on_established(conn);
  sync_path(conn);
  rounds.touch(conn);
}

void QuicEndpoint::Core::on_established(Conn& conn) {
  conn.state = Conn::State::Established;
  rounds.wake_needed = true;
  conn.last_heard = std::chrono::steady_clock::now();
  conn.established_at = conn.last_heard;
  conn.last_active = conn.last_heard;
  if (on_relay(conn)) conn.relay_home = PathTarget{conn.path, conn.remote};
  if (conn.server) {
    if (admit_peer(conn)) accepted.push_back(conn.shared_from_this());
    return;
  }
  // The slot is given back before the dial is looked at, so that an attempt nobody wants any more
  // frees it as well.
  dialling.release_handshake_slot(conn);
  // An attempt whose dial was won by another, abandoned or is gone has no one to hand it to.
  auto dial = conn.dial.lock();
  if (!dial || dial->winner || dial->abandoned) {
    close_local(conn, 0, "", CloseInfo::Kind::Local);
    return;
  }
  // Set before the other attempts are closed below: end() sees a winner and neither counts them as
  // failures nor starts the next target.
  dial->winner = conn.shared_from_this();
  // A dial won over the relay: the peer's remembered direct path, tried first, did not answer in time.
  if (on_relay(conn)) {
    direct.forget_direct(conn);
  } else {
    direct.remember_direct(conn, conn.last_heard);
    // Its way back should the direct path go quiet: the first relay of the dial.
    for (const auto& target : dial->targets) {
      if (target.path != conn.path && paths.contains(target.path) && paths.at(target.path).udp == nullptr) {
        conn.relay_home = target;
        break;
      }
    }
  }
  for (auto& other : dial->attempts) {
    if (other.get() != &conn && !other->ended()) close_local(*other, 0, "", CloseInfo::Kind::Local);
  }
}

void QuicEndpoint::Core::on_engine_error(Conn& conn, int rv) {
  // The peer has closed. No close packet is written in return, so end() finds none and forgets the
  // connection at once.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error error{};
    ngtcp2_conn_get_connection_close_error(conn.engine, &error);
    CloseInfo info;
    info.by_peer = true;
    info.code = error.error_code;
    info.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
    if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      info.kind = CloseInfo::Kind::Application;
    } else {
      info.kind = CloseInfo::Kind::Transport;
      info.reason = peer_failure_text(error.error_code, info.reason);
    }
    end(conn, std::move(info));
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end(conn, CloseInfo{CloseInfo::Kind::IdleTimeout, false, 0, {}});
    return;
  }
  std::string text;
  ngtcp2_connection_close_error error{};
  if (rv == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn.engine);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
    // The reason noted by check_peer is preferred, as the alert's name tells only the general kind
    // of failure.
    text = "TLS handshake failed: " + (conn.failure.empty() ? std::string(gnutls_alert_get_strname(
                                                                  static_cast<gnutls_alert_description_t>(alert)))
                                                            : conn.failure);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    text = "the handshake timed out";
  } else if (rv == NGTCP2_ERR_CALLBACK_FAILURE && !conn.failure.empty()) {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
    text = "TLS handshake failed: " + conn.failure;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
    text = std::string("QUIC error: ") + ngtcp2_strerror(rv);
  }
  // In these two cases the connection goes without a word to the peer. After a handshake timeout
  // the error was never filled in, so the code reported is 0.
  if (rv != NGTCP2_ERR_DROP_CONN && rv != NGTCP2_ERR_HANDSHAKE_TIMEOUT) write_close(conn, error);
  end(conn, CloseInfo{CloseInfo::Kind::Transport, false, error.error_code, text});
}

std::string QuicEndpoint::Core::peer_failure_text(std::uint64_t code, const std::string& reason) {
  if (code == NGTCP2_CONNECTION_REFUSED) return "the peer refused the connection";
  // QUIC carries a TLS alert as 0x100 plus its number: code 0x12a gives 0x2a, alert 42, a bad
  // certificate. An alert without a name is shown by its number.
  if (code >= 0x100 && code < 0x200) {
    const char* alert = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(code - 0x100));
    return std::string("the peer refused the handshake: ") + (alert ? alert : std::to_string(code - 0x100).c_str());
  }
  return "the peer closed the connection with transport error " + std::to_string(code) +
         (reason.empty() ? std::string() : " (" + reason + ")");
}

// Takes the mutex itself and hands the lock on to finish_round, so the caller must not hold it.
void QuicEndpoint::Core::on_refused(PathId path_id, const SocketAddr& to, std::span<const std::uint8_t> quoted) {
  std::unique_lock lock(wait->mutex);
  const auto path = paths.find(path_id);
  if (closed || path == paths.end()) return;
  // Only a dialled connection still in its handshake, on this very path and address, can be
  // refused; an established one is not ended by such a report.
  const auto refusable = [&](const Conn& conn) {
    return !conn.server && conn.state == Conn::State::Handshaking && conn.path == path_id && conn.remote == to;
  };
  std::vector<std::shared_ptr<Conn>> refused;
  if (path->second.udp) {
    ngtcp2_version_cid ids{};
    // The quoted bytes are from a packet this side sent, so its source id is one of this side's
    // own and leads to the connection. Short headers have no source id, which leaves nothing to
    // look up.
    if (ngtcp2_pkt_decode_version_cid(&ids, quoted.data(), quoted.size(), kCidBytes) != 0 || ids.scidlen == 0) return;
    const auto found = by_cid.find(cid_key(ids.scid, ids.scidlen));
    if (found != by_cid.end() && refusable(*found->second)) refused.push_back(found->second);
  } else {
    // A relay's report is matched by address alone, so it may concern several attempts. They are
    // gathered first because end() can erase from conns, which would break this loop.
    for (const auto& conn : conns) {
      if (refusable(*conn)) refused.push_back(conn);
    }
  }
  for (const auto& conn : refused) {
    end(*conn, CloseInfo{CloseInfo::Kind::Transport, false, 0, path->second.udp ? "the address refused the connection"
                                                                                : "the relay does not hold the peer"});
  }
  rounds.finish_round(lock);
}

// --- packets out ---------------------------------------------------------------------------------

void QuicEndpoint::Core::write_close(Conn& conn, const ngtcp2_connection_close_error& error) {
  if (!conn.engine) return;
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  std::vector<std::uint8_t> packet(kMaxPacketBytes);
  const auto size = ngtcp2_conn_write_connection_close(conn.engine, &storage.path, &info, packet.data(),
                                                       packet.size(), &error, timestamp());
  // With nothing written, close_packet stays as it was; if that is empty, end() skips the closing
  // state and forgets the connection directly.
  if (size <= 0) return;
  packet.resize(static_cast<std::size_t>(size));
  conn.close_packet = std::move(packet);
  pacing.queue_packet(conn, conn.close_packet, conn.close_packet.size());
}

void QuicEndpoint::Core::close_after_sending(Conn& conn, std::uint64_t code, std::string_view reason) {
  // The first request wins: a later code and reason are dropped while one is pending.
  if (conn.ended() || conn.pending_close) return;
  conn.pending_close.emplace(code, std::string(reason));
  pacing.write_pending(conn);
  if (!conn.engine && !conn.ended()) close_local(conn, code, reason, CloseInfo::Kind::Local);
}

void QuicEndpoint::Core::close_local(Conn& conn, std::uint64_t code, std::string_view reason, CloseInfo::Kind kind) {
  if (conn.ended()) return;
  reason = reason.substr(0, std::min(reason.size(), kMaxReasonBytes));
  ngtcp2_connection_close_error error{};
  ngtcp2_connection_close_error_set_application_error(
      &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  // Must come before end(), which releases the engine needed to write the packet and looks at
  // close_packet to choose between closing and forgetting.
  write_close(conn, error);
  end(conn, CloseInfo{kind, false, code, std::string(reason)});
}

void QuicEndpoint::Core::end(Conn& conn, CloseInfo info) {
  if (conn.ended()) return;
  conn.close_info = std::move(info);
  rounds.wake_needed = true;
  wait->wake(conn.accept_waits);
  // Looks at the state before it is changed below: only an attempt that had not yet been
  // established counts as a failure of its dial.
  if (!conn.server && conn.state == Conn::State::Handshaking) {
    dialling.release_handshake_slot(conn);
    auto dial = conn.dial.lock();
    if (dial && !dial->winner && !dial->abandoned) {
      ++dial->failed;
      dial->last_failure = conn.close_info.describe();
      // A target that failed early makes way for the next at once.
      dial->start_now = true;
      dialling.advance_later(dial);
    }
  }
  if (!conn.close_packet.empty() && conn.engine) {
    conn.state = Conn::State::Closing;
    // Three probe timeouts, so 300 ms for a timeout of 100 ms, leave time to answer the peer's
    // late packets. The value comes from the engine, so it is worked out before the release.
    conn.closing_until = timestamp() + 3 * ngtcp2_conn_get_pto(conn.engine);
    conn.release_engine();
    timers.arm_closing_timer(conn);
    return;
  }
  forget(conn);
}

void QuicEndpoint::Core::forget(Conn& conn) {
  dialling.release_handshake_slot(conn);
  conn.state = Conn::State::Ended;
  wait->wake(conn.accept_waits);
  conn.release_engine();
  for (const auto& key : conn.cids) {
    auto found = by_cid.find(key);
    if (found != by_cid.end() && found->second.get() == &conn) by_cid.erase(found);
  }
  conn.cids.clear();
  // The engine is gone and will report no more closed streams, so what is still counted is taken
  // off in one step.
  uncount_peer_streams(conn, conn.peer_streams);
  conn.streams.clear();
  admission.release_admission(conn);
  // Cancelling does not recall a handler that is already queued; the new generation lets such a
  // handler be told apart from a current one.
  ++conn.timer_generation;
  conn.timer.cancel();
  conns_high = std::max(conns_high, conns.size());
  // This may drop the last lasting share, so conn must not be touched after this line.
  conns.erase(conn.shared_from_this());
  // Asks for a trim once the table has shrunk to a quarter of its peak: after 1000 connections, at
  // 250, provided the peak reached kTrimAfterConnections. The peak then restarts from the present
  // size, so the next removal does not ask again straight away.
  if (conns_high >= kTrimAfterConnections && conns.size() <= conns_high / 4) {
    rounds.trim_due = true;
    conns_high = conns.size();
  }
  rounds.wake_needed = true;
}

}  // namespace vortan::net::quic
