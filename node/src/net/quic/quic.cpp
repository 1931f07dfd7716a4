#include "net/quic/quic.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/error.hpp"
#include "base/runtime/wait_list.hpp"
#include "net/quic/tls_identity.hpp"
#include "net/quic/udp_path.hpp"

namespace vortan::net::quic {

namespace asio = boost::asio;
using runtime::Task;

namespace {

constexpr std::size_t kCidBytes = 18;
constexpr std::size_t kMaxPacketBytes = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// One GSO send carries at most 64 KiB of payload.
constexpr std::size_t kBatchPackets = 40;
// Batches one connection may write in one turn of the packet thread.
constexpr std::size_t kWriteRounds = 8;
constexpr std::size_t kMaxReasonBytes = 1024;
// Unacknowledged bytes a stream writer may have ahead of the peer before it waits.
constexpr std::uint64_t kSendWindowBytes = 4 << 20;
// Written bytes are kept in chunks of this size, reused once acknowledged.
constexpr std::uint64_t kChunkBytes = 64 << 10;
constexpr std::size_t kSpareChunks = 16;
constexpr std::size_t kSpareBuffers = 32;
// Flow-control windows: what a peer may send before this side has read it. They bound the memory
// a connection can make this side hold.
constexpr std::uint64_t kStreamWindowBytes = 1 << 20;
constexpr std::uint64_t kMaxStreamWindowBytes = 8 << 20;
constexpr std::uint64_t kConnectionWindowBytes = 4 << 20;
constexpr std::uint64_t kMaxConnectionWindowBytes = 24 << 20;

ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void random_bytes(std::uint8_t* out, std::size_t size) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, size) != 0) throw NodeError::network("the random source failed");
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidBytes;
  random_bytes(cid.data, kCidBytes);
  return cid;
}

std::string cid_key(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}


struct Conn;

// One bidirectional stream's buffers. Guarded by the endpoint's mutex.
struct Stream {
  explicit Stream(std::int64_t stream_id) : id(stream_id) {}

  const std::int64_t id;
  bool in_engine = true;  // ngtcp2 still knows the stream

  // Receiving: bytes in order, not yet read by the reader.
  std::deque<std::vector<std::uint8_t>> received;
  std::size_t received_head = 0;  // bytes of received.front() already read
  std::uint64_t buffered = 0;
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
  std::optional<std::uint64_t> stop_code;
  bool writer_gone = false;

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
  std::size_t next_stream = 0;  // where the round of senders starts
  std::uint64_t unannounced = 0;  // connection credit given back since the last requested write

  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  std::uint64_t timer_generation = 0;
  bool flush_posted = false;
  std::vector<std::uint8_t> close_packet;
  ngtcp2_tstamp closing_until = 0;
  // A close asked for while stream bytes were still queued: it goes out once they have.
  std::optional<std::pair<std::uint64_t, std::string>> pending_close;

  std::shared_ptr<Dial> dial;
  bool counted_incoming = false;
};

struct Dial {
  std::vector<std::shared_ptr<Conn>> attempts;
  std::shared_ptr<Conn> winner;
  std::size_t failed = 0;
  std::string last_failure;
};

struct Outgoing {
  std::shared_ptr<PacketPath> path;
  SocketAddr to;
  std::vector<std::uint8_t> bytes;
  std::size_t segment = 0;
};

}  // namespace

std::string CloseInfo::describe() const {
  switch (kind) {
    case Kind::Application:
      return std::string(by_peer ? "closed by the peer" : "closed") + " with code " + std::to_string(code) +
             (reason.empty() ? std::string() : " (" + reason + ")");
    case Kind::Transport: return reason.empty() ? "connection failed (error " + std::to_string(code) + ")" : reason;
    case Kind::IdleTimeout: return "connection timed out";
    case Kind::Local: return "the connection was closed" + (reason.empty() ? std::string() : " (" + reason + ")");
  }
  return "connection closed";
}

struct QuicEndpoint::Core {
  Core(const NodeKey& key, QuicSettings given) : settings(std::move(given)), identity(key) {}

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
  std::size_t incoming = 0;
  bool closed = false;
  bool stopped = false;  // the packet thread has ended

  // Filled under the mutex on the packet thread, sent after it is released.
  std::vector<Outgoing> outbox;
  std::vector<std::shared_ptr<Conn>> touched;
  bool wake_needed = false;
  std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(kBatchPackets * kMaxPacketBytes);
  // Sent batches' buffers, for the next batches. Touched by the packet thread alone.
  std::vector<std::vector<std::uint8_t>> spare_buffers;

  // --- set-up of connections -------------------------------------------------------------------

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->engine; }

  static Conn& conn_of(void* user_data) { return *static_cast<Conn*>(user_data); }

  static int check_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    Conn& conn = *static_cast<Conn*>(ref->user_data);
    const auto key = peer_key(session);
    if (!key) {
      conn.failure = "the peer presented no Ed25519 certificate";
      return -1;
    }
    if (conn.expected_id && *conn.expected_id != *key) {
      conn.failure = "the peer is not the dialled endpoint";
      return -1;
    }
    conn.peer_id = key;
    return 0;
  }

  ngtcp2_callbacks callbacks(bool server) const {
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
      if (gnutls_alpn_get_selected_protocol(conn.session, &chosen) != 0 ||
          std::string_view(reinterpret_cast<const char*>(chosen.data), chosen.size) != wanted) {
        conn.failure = "the peer does not speak " + wanted;
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      if (!conn.peer_id) {
        conn.failure = "the peer presented no Ed25519 certificate";
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      conn.handshake_done = true;
      return 0;
    };
    cb.stream_open = [](ngtcp2_conn* engine, std::int64_t stream_id, void* user_data) {
      Conn& conn = conn_of(user_data);
      if (!ngtcp2_is_bidi_stream(stream_id) || ngtcp2_conn_is_local_stream(engine, stream_id)) return 0;
      auto stream = std::make_shared<Stream>(stream_id);
      conn.streams.emplace(stream_id, stream);
      conn.incoming_streams.push_back(stream);
      conn.core.wake_needed = true;
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* engine, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                             const std::uint8_t* data, std::size_t size, void* user_data, void*) {
      Conn& conn = conn_of(user_data);
      auto found = conn.streams.find(stream_id);
      if (found == conn.streams.end() || found->second->reader_gone) {
        // Nobody will read these bytes: give their credit back at once.
        ngtcp2_conn_extend_max_stream_offset(engine, stream_id, size);
        ngtcp2_conn_extend_max_offset(engine, size);
        return 0;
      }
      Stream& stream = *found->second;
      if (size > 0) {
        stream.received.emplace_back(data, data + size);
        stream.buffered += size;
      }
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.fin_received = true;
      conn.core.wake_needed = true;
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t size,
                                     void* user_data, void*) {
      Conn& conn = conn_of(user_data);
      auto found = conn.streams.find(stream_id);
      if (found != conn.streams.end()) {
        found->second->release_acked(offset + size);
        conn.core.wake_needed = true;
      }
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn* engine, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                         void*) {
      Conn& conn = conn_of(user_data);
      auto found = conn.streams.find(stream_id);
      if (found != conn.streams.end()) {
        found->second->in_engine = false;
        found->second->outgoing.clear();
        found->second->outgoing_head = 0;
        conn.streams.erase(found);
      }
      // A finished stream of the peer's makes room for its next one.
      if (ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(engine, stream_id)) {
        ngtcp2_conn_extend_max_streams_bidi(engine, 1);
      }
      conn.core.wake_needed = true;
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void* user_data,
                         void*) {
      Conn& conn = conn_of(user_data);
      auto found = conn.streams.find(stream_id);
      if (found != conn.streams.end()) found->second->reset_code = code;
      conn.core.wake_needed = true;
      return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t stream_id, std::uint64_t code, void* user_data, void*) {
      Conn& conn = conn_of(user_data);
      auto found = conn.streams.find(stream_id);
      if (found != conn.streams.end()) {
        found->second->stop_code = code;
        found->second->write_closed = true;
      }
      conn.core.wake_needed = true;
      return 0;
    };
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* user_data) {
      conn_of(user_data).core.wake_needed = true;
      return 0;
    };
    return cb;
  }

  ngtcp2_settings engine_settings() const {
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = timestamp();
    s.max_window = kMaxConnectionWindowBytes;
    s.max_stream_window = kMaxStreamWindowBytes;
    s.handshake_timeout = std::min<ngtcp2_duration>(
        NGTCP2_DEFAULT_HANDSHAKE_TIMEOUT,
        static_cast<ngtcp2_duration>(settings.idle_timeout.count()) * NGTCP2_MILLISECONDS);
    return s;
  }

  ngtcp2_transport_params engine_params() const {
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = settings.max_streams_per_connection;
    p.initial_max_streams_uni = 0;
    p.initial_max_stream_data_bidi_local = kStreamWindowBytes;
    p.initial_max_stream_data_bidi_remote = kStreamWindowBytes;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = kConnectionWindowBytes;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(settings.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    return p;
  }

  // Requires: mutex held.
  void setup_tls(Conn& conn) {
    const unsigned flags = (conn.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS;
    if (gnutls_init(&conn.session, flags) != 0) throw NodeError::network("cannot start a TLS session");
    const std::string& alpn = conn.server ? *settings.accept_alpn : settings.dial_alpn;
    const int code = identity.configure(conn.session, conn.server, alpn, &Core::check_peer);
    if (code != 0) throw NodeError::network(std::string("cannot set up TLS: ") + gnutls_strerror(code));
    conn.conn_ref.get_conn = &Core::get_conn;
    conn.conn_ref.user_data = &conn;
    gnutls_session_set_ptr(conn.session, &conn.conn_ref);
    ngtcp2_conn_set_tls_native_handle(conn.engine, conn.session);
  }

  void register_cid(Conn& conn, std::string key) {
    by_cid[key] = conn.shared_from_this();
    conn.cids.push_back(std::move(key));
  }

  void unregister_cid(Conn& conn, const std::string& key) {
    auto found = by_cid.find(key);
    if (found != by_cid.end() && found->second.get() == &conn) by_cid.erase(found);
    std::erase(conn.cids, key);
  }

  // Requires: mutex held. Throws NodeError (kind Network).
  std::shared_ptr<Conn> start_client(const EndpointId& id, const PathTarget& target) {
    auto found = paths.find(target.path);
    if (found == paths.end()) throw NodeError::network("no such packet path");
    auto conn = std::make_shared<Conn>(*this, false, io);
    conn->path = target.path;
    conn->remote = target.remote;
    conn->local_sa = found->second.local_sa;
    conn->remote_sa = to_sockaddr(target.remote);
    conn->expected_id = id;
    const ngtcp2_cid dcid = random_cid();
    const ngtcp2_cid scid = random_cid();
    const ngtcp2_path path{{conn->local_sa.get(), conn->local_sa.size}, {conn->remote_sa.get(), conn->remote_sa.size},
                           nullptr};
    const auto cb = callbacks(false);
    const auto s = engine_settings();
    const auto p = engine_params();
    const int rv = ngtcp2_conn_client_new(&conn->engine, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                                          nullptr, conn.get());
    if (rv != 0) throw NodeError::network(std::string("cannot start a connection: ") + ngtcp2_strerror(rv));
    setup_tls(*conn);
    register_cid(*conn, cid_key(scid.data, scid.datalen));
    conns.insert(conn);
    return conn;
  }

  // Requires: mutex held.
  void accept_initial(PathId path_id, const SocketAddr& from, std::span<const std::uint8_t> datagram) {
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0) return;
    const PathEntry& entry = paths.at(path_id);
    if (!settings.accept_alpn || closed || incoming >= settings.max_incoming_connections) {
      refuse(entry, from, header);
      return;
    }
    auto conn = std::make_shared<Conn>(*this, true, io);
    conn->path = path_id;
    conn->remote = from;
    conn->local_sa = entry.local_sa;
    conn->remote_sa = to_sockaddr(from);
    const ngtcp2_cid scid = random_cid();
    const ngtcp2_path path{{conn->local_sa.get(), conn->local_sa.size}, {conn->remote_sa.get(), conn->remote_sa.size},
                           nullptr};
    const auto cb = callbacks(true);
    const auto s = engine_settings();
    auto p = engine_params();
    p.original_dcid = header.dcid;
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
    conn->counted_incoming = true;
    ++incoming;
    read_into(*conn, datagram);
  }

  // Answers a first packet with CONNECTION_REFUSED, keeping no state.
  void refuse(const PathEntry& entry, const SocketAddr& from, const ngtcp2_pkt_hd& header) {
    std::vector<std::uint8_t> packet(kMaxPacketBytes);
    const auto size = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), header.version, &header.scid,
                                                           &header.dcid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (size <= 0) return;
    packet.resize(static_cast<std::size_t>(size));
    const std::size_t length = packet.size();
    outbox.push_back(Outgoing{entry.path, from, std::move(packet), length});
  }

  // --- packets in --------------------------------------------------------------------------------

  // Requires: mutex held.
  void on_datagram(PathId path_id, const SocketAddr& from, std::span<const std::uint8_t> datagram) {
    if (closed || !paths.contains(path_id)) return;
    ngtcp2_version_cid ids{};
    if (ngtcp2_pkt_decode_version_cid(&ids, datagram.data(), datagram.size(), kCidBytes) != 0) return;
    auto found = by_cid.find(cid_key(ids.dcid, ids.dcidlen));
    if (found == by_cid.end()) {
      accept_initial(path_id, from, datagram);
      return;
    }
    auto conn = found->second;
    if (conn->path != path_id || conn->remote != from) return;  // no migration between paths
    if (conn->state == Conn::State::Closing) {
      if (!conn->close_packet.empty()) queue_packet(*conn, conn->close_packet, conn->close_packet.size());
      return;
    }
    read_into(*conn, datagram);
  }

  void read_into(Conn& conn, std::span<const std::uint8_t> datagram) {
    if (!conn.engine || conn.ended()) return;
    const ngtcp2_path path{{conn.local_sa.get(), conn.local_sa.size}, {conn.remote_sa.get(), conn.remote_sa.size},
                           nullptr};
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn.engine, &path, &info, datagram.data(), datagram.size(), timestamp());
    if (rv != 0) {
      on_engine_error(conn, rv);
      return;
    }
    if (conn.handshake_done && conn.state == Conn::State::Handshaking) on_established(conn);
    touch(conn);
  }

  void touch(Conn& conn) {
    auto self = conn.shared_from_this();
    if (std::find(touched.begin(), touched.end(), self) == touched.end()) touched.push_back(std::move(self));
  }

  void on_established(Conn& conn) {
    conn.state = Conn::State::Established;
    wake_needed = true;
    if (conn.server) {
      accepted.push_back(conn.shared_from_this());
      return;
    }
    auto dial = conn.dial;
    if (!dial) return;
    if (dial->winner) {
      close_local(conn, 0, "", CloseInfo::Kind::Local);
      return;
    }
    dial->winner = conn.shared_from_this();
    for (auto& other : dial->attempts) {
      if (other.get() != &conn && !other->ended()) close_local(*other, 0, "", CloseInfo::Kind::Local);
    }
  }

  // Requires: mutex held; not inside an ngtcp2 call.
  void on_engine_error(Conn& conn, int rv) {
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
    if (rv != NGTCP2_ERR_DROP_CONN && rv != NGTCP2_ERR_HANDSHAKE_TIMEOUT) write_close(conn, error);
    end(conn, CloseInfo{CloseInfo::Kind::Transport, false, error.error_code, text});
  }

  static std::string peer_failure_text(std::uint64_t code, const std::string& reason) {
    if (code == NGTCP2_CONNECTION_REFUSED) return "the peer refused the connection";
    if (code >= 0x100 && code < 0x200) {
      const char* alert = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(code - 0x100));
      return std::string("the peer refused the handshake: ") + (alert ? alert : std::to_string(code - 0x100).c_str());
    }
    return "the peer closed the connection with transport error " + std::to_string(code) +
           (reason.empty() ? std::string() : " (" + reason + ")");
  }

  // --- packets out -------------------------------------------------------------------------------

  void queue_packet(Conn& conn, std::span<const std::uint8_t> bytes, std::size_t segment) {
    auto found = paths.find(conn.path);
    if (found == paths.end()) return;
    std::vector<std::uint8_t> copy;
    if (!spare_buffers.empty()) {
      copy = std::move(spare_buffers.back());
      spare_buffers.pop_back();
    }
    copy.assign(bytes.begin(), bytes.end());
    outbox.push_back(Outgoing{found->second.path, conn.remote, std::move(copy), segment});
  }

  // Writes the connection's close packet and keeps it for the closing period.
  void write_close(Conn& conn, const ngtcp2_connection_close_error& error) {
    if (!conn.engine) return;
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    std::vector<std::uint8_t> packet(kMaxPacketBytes);
    const auto size = ngtcp2_conn_write_connection_close(conn.engine, &storage.path, &info, packet.data(),
                                                         packet.size(), &error, timestamp());
    if (size <= 0) return;
    packet.resize(static_cast<std::size_t>(size));
    conn.close_packet = std::move(packet);
    queue_packet(conn, conn.close_packet, conn.close_packet.size());
  }

  // Closes from this side once the bytes the streams have queued are sent, so that an answer
  // written just before the close still reaches the peer; the first close asked for counts.
  // Requires: mutex held, on the packet thread.
  void close_after_sending(Conn& conn, std::uint64_t code, std::string_view reason) {
    if (conn.ended() || conn.pending_close) return;
    conn.pending_close.emplace(code, std::string(reason));
    write_pending(conn);
    if (!conn.engine && !conn.ended()) close_local(conn, code, reason, CloseInfo::Kind::Local);
  }

  // Closes from this side: the peer gets the code and reason.
  void close_local(Conn& conn, std::uint64_t code, std::string_view reason, CloseInfo::Kind kind) {
    if (conn.ended()) return;
    reason = reason.substr(0, std::min(reason.size(), kMaxReasonBytes));
    ngtcp2_connection_close_error error{};
    ngtcp2_connection_close_error_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    write_close(conn, error);
    end(conn, CloseInfo{kind, false, code, std::string(reason)});
  }

  // The connection is over for its users. A connection that sent a close packet keeps its ids for
  // three probe timeouts, so that the peer's late packets get the close again; then it is forgotten.
  void end(Conn& conn, CloseInfo info) {
    if (conn.ended()) return;
    conn.close_info = std::move(info);
    wake_needed = true;
    if (conn.dial && !conn.dial->winner && conn.state == Conn::State::Handshaking) {
      ++conn.dial->failed;
      conn.dial->last_failure = conn.close_info.describe();
    }
    if (!conn.close_packet.empty() && conn.engine) {
      conn.state = Conn::State::Closing;
      conn.closing_until = timestamp() + 3 * ngtcp2_conn_get_pto(conn.engine);
      conn.release_engine();
      arm_closing_timer(conn);
      return;
    }
    forget(conn);
  }

  void forget(Conn& conn) {
    conn.state = Conn::State::Ended;
    conn.release_engine();
    for (const auto& key : conn.cids) {
      auto found = by_cid.find(key);
      if (found != by_cid.end() && found->second.get() == &conn) by_cid.erase(found);
    }
    conn.cids.clear();
    conn.streams.clear();
    if (conn.counted_incoming) {
      conn.counted_incoming = false;
      --incoming;
    }
    ++conn.timer_generation;
    conn.timer.cancel();
    conns.erase(conn.shared_from_this());
    wake_needed = true;
  }

  // Requires: mutex held, on the packet thread.
  void write_pending(Conn& conn) {
    if (!conn.engine || conn.ended()) return;
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_tstamp now = timestamp();
    const std::size_t packet_size =
        std::min(kMaxPacketBytes, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn.engine));
    std::size_t packets_left = kWriteRounds * kBatchPackets;
    // Every pass tries blocked streams again: ngtcp2 reports a stream blocked by the connection's
    // window the same way as one blocked by its own, and only the latter's end has a callback.
    std::vector<Stream*> senders;
    for (auto& [id, stream] : conn.streams) {
      stream->flow_blocked = false;
      if (stream->wants_to_send()) senders.push_back(stream.get());
    }
    if (!senders.empty()) {
      std::rotate(senders.begin(), senders.begin() + static_cast<std::ptrdiff_t>(conn.next_stream % senders.size()),
                  senders.end());
      ++conn.next_stream;
    }
    std::size_t next = 0;
    std::size_t filled = 0;
    std::size_t packets = 0;
    std::size_t segment = 0;
    bool batch_closed = false;
    auto flush_batch = [&] {
      if (filled > 0) queue_packet(conn, std::span<const std::uint8_t>(scratch.data(), filled), segment);
      filled = 0;
      packets = 0;
      segment = 0;
      batch_closed = false;
    };

    while (true) {
      while (next < senders.size() && !senders[next]->wants_to_send()) ++next;
      Stream* stream = next < senders.size() ? senders[next] : nullptr;
      std::array<ngtcp2_vec, 4> vectors{};
      std::size_t count = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      bool all = false;
      if (stream) {
        count = stream->pending(vectors.data(), vectors.size());
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < count; ++i) total += vectors[i].len;
        all = stream->sent + total == stream->written;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (all && stream->fin_requested) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize taken = -1;
      const ngtcp2_ssize size = ngtcp2_conn_writev_stream(
          conn.engine, &storage.path, &info, scratch.data() + filled, packet_size, &taken, flags,
          stream ? stream->id : -1, count ? vectors.data() : nullptr, count, now);
      if (size < 0) {
        if (size == NGTCP2_ERR_WRITE_MORE) {
          // The packet has room left: for more of this stream if it took some, else for the next.
          note_sent(*stream, taken, flags);
          if (taken <= 0 || !stream->wants_to_send()) ++next;
          continue;
        }
        if (size == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          stream->flow_blocked = true;
          ++next;
          continue;
        }
        if (size == NGTCP2_ERR_STREAM_SHUT_WR || size == NGTCP2_ERR_STREAM_NOT_FOUND) {
          stream->write_closed = true;
          ++next;
          continue;
        }
        flush_batch();
        on_engine_error(conn, static_cast<int>(size));
        return;
      }
      if (stream && taken >= 0) note_sent(*stream, taken, flags);
      if (size == 0) break;
      const auto length = static_cast<std::size_t>(size);
      if (packets > 0 && (batch_closed || length > segment)) {
        // Only the last datagram of a batch may be shorter: a longer one, or one after a shorter
        // one, starts the next batch.
        queue_packet(conn, std::span<const std::uint8_t>(scratch.data(), filled), segment);
        std::memmove(scratch.data(), scratch.data() + filled, length);
        filled = length;
        packets = 1;
        segment = length;
        batch_closed = false;
      } else {
        if (packets == 0) segment = length;
        filled += length;
        ++packets;
        if (length < segment) batch_closed = true;
      }
      if (packets >= kBatchPackets) flush_batch();
      if (--packets_left == 0) {
        // Enough for one turn: the rest goes after the packets that arrived meanwhile.
        request_flush(conn);
        break;
      }
    }
    flush_batch();
    if (conn.pending_close && std::none_of(conn.streams.begin(), conn.streams.end(),
                                           [](const auto& entry) { return entry.second->wants_to_send(); })) {
      const auto [code, reason] = std::move(*conn.pending_close);
      conn.pending_close.reset();
      close_local(conn, code, reason, CloseInfo::Kind::Local);
      return;
    }
    // Pacing starts once the handshake is over: before that the only estimate of the path is the
    // default 333 ms round trip, which would hold the handshake's second flight back for tens of
    // milliseconds even on loopback.
    if (conn.state == Conn::State::Established) ngtcp2_conn_update_pkt_tx_time(conn.engine, now);
    arm_timer(conn);
  }

  static void note_sent(Stream& stream, ngtcp2_ssize taken, std::uint32_t flags) {
    if (taken < 0) return;
    stream.sent += static_cast<std::uint64_t>(taken);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream.sent == stream.written) stream.fin_sent = true;
  }

  // --- timers --------------------------------------------------------------------------------

  void arm_at(Conn& conn, ngtcp2_tstamp when) {
    conn.armed = when;
    const std::uint64_t generation = ++conn.timer_generation;
    conn.timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(when)));
    conn.timer.async_wait([this, weak = std::weak_ptr<Conn>(conn.shared_from_this()),
                           generation](const boost::system::error_code& error) {
      if (error) return;
      auto target = weak.lock();
      if (!target) return;
      on_timer(target, generation);
    });
  }

  // A timer already set to fire no later than the expiry stays: firing early costs one idle round,
  // setting the timer again on every write costs more.
  void arm_timer(Conn& conn) {
    if (!conn.engine) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn.engine);
    if (expiry >= conn.armed) return;
    arm_at(conn, expiry);
  }

  void arm_closing_timer(Conn& conn) { arm_at(conn, conn.closing_until); }

  void on_timer(const std::shared_ptr<Conn>& conn, std::uint64_t generation) {
    {
      std::unique_lock lock(wait->mutex);
      if (generation != conn->timer_generation) return;
      conn->armed = UINT64_MAX;
      if (conn->state == Conn::State::Closing) {
        forget(*conn);
      } else if (conn->engine && !conn->ended()) {
        const int rv = ngtcp2_conn_handle_expiry(conn->engine, timestamp());
        if (rv != 0) {
          on_engine_error(*conn, rv);
        } else {
          write_pending(*conn);
        }
      }
      finish_round(lock);
    }
  }

  // --- rounds on the packet thread -----------------------------------------------------------------

  // Ends a round of work: writes for the connections that received packets, wakes waiters, then
  // sends the round's packets with the mutex released.
  void finish_round(std::unique_lock<std::mutex>& lock) {
    auto touched_now = std::move(touched);
    touched.clear();
    for (auto& conn : touched_now) write_pending(*conn);
    if (wake_needed) {
      wake_needed = false;
      wait->wake_all();
    }
    auto sending = std::move(outbox);
    outbox.clear();
    lock.unlock();
    for (auto& packet : sending) packet.path->send(packet.to, packet.bytes, packet.segment);
    for (auto& packet : sending) {
      if (spare_buffers.size() < kSpareBuffers) spare_buffers.push_back(std::move(packet.bytes));
    }
  }

  // Asks the packet thread to write what the connection has pending. Requires: mutex held.
  void request_flush(Conn& conn) {
    if (conn.flush_posted || closed) return;
    conn.flush_posted = true;
    asio::post(io, [this, target = conn.shared_from_this()] {
      std::unique_lock lock(wait->mutex);
      target->flush_posted = false;
      write_pending(*target);
      finish_round(lock);
    });
  }

  void on_batch(PathId path, const std::vector<std::pair<SocketAddr, std::span<const std::uint8_t>>>& batch) {
    std::unique_lock lock(wait->mutex);
    for (const auto& [from, datagram] : batch) on_datagram(path, from, datagram);
    finish_round(lock);
  }
};

namespace {

std::string ended_text(const Conn& conn) { return conn.close_info.describe(); }

class StreamReader final : public ByteReader {
 public:
  StreamReader(std::shared_ptr<QuicConnection::Handle> handle, std::shared_ptr<Conn> conn,
               std::shared_ptr<Stream> stream)
      : handle_(std::move(handle)), conn_(std::move(conn)), stream_(std::move(stream)) {}
  ~StreamReader() override;

  Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override;

 private:
  std::shared_ptr<QuicConnection::Handle> handle_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> stream_;
};

class StreamWriter final : public ByteWriter {
 public:
  StreamWriter(std::shared_ptr<QuicConnection::Handle> handle, std::shared_ptr<Conn> conn,
               std::shared_ptr<Stream> stream)
      : handle_(std::move(handle)), conn_(std::move(conn)), stream_(std::move(stream)) {}
  ~StreamWriter() override;

  Task<void> write_all(std::span<const std::uint8_t> bytes) override;
  Task<void> finish() override;

 private:
  std::shared_ptr<QuicConnection::Handle> handle_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> stream_;
};

}  // namespace

struct QuicConnection::Handle {
  Handle(std::shared_ptr<QuicEndpoint::Core> owner, std::shared_ptr<Conn> connection)
      : core(std::move(owner)), conn(std::move(connection)), remote_id(*conn->peer_id) {}
  ~Handle() {
    std::lock_guard lock(core->wait->mutex);
    if (conn->ended() || core->closed) return;
    asio::post(core->io, [core = core, conn = conn] {
      std::unique_lock held(core->wait->mutex);
      core->close_after_sending(*conn, 0, "");
      core->finish_round(held);
    });
  }

  BidiStream make_stream(const std::shared_ptr<Handle>& self, std::shared_ptr<Stream> stream) {
    return BidiStream{std::make_unique<StreamWriter>(self, conn, stream),
                      std::make_unique<StreamReader>(self, conn, std::move(stream))};
  }

  std::shared_ptr<QuicEndpoint::Core> core;
  std::shared_ptr<Conn> conn;
  const EndpointId remote_id;
};

namespace {

StreamReader::~StreamReader() {
  QuicEndpoint::Core& core = conn_->core;
  std::lock_guard lock(core.wait->mutex);
  Stream& stream = *stream_;
  stream.reader_gone = true;
  const bool complete = stream.fin_received && stream.buffered == 0;
  if (conn_->engine && !conn_->ended()) {
    if (stream.buffered > 0) ngtcp2_conn_extend_max_offset(conn_->engine, stream.buffered);
    if (!complete && !stream.reset_code && stream.in_engine) {
      ngtcp2_conn_shutdown_stream_read(conn_->engine, stream.id, 0);
    }
    core.request_flush(*conn_);
  }
  stream.received.clear();
  stream.buffered = 0;
}

Task<std::size_t> StreamReader::read_some(std::span<std::uint8_t> buffer) {
  auto conn = conn_;
  auto stream = stream_;
  QuicEndpoint::Core& core = conn->core;
  std::unique_lock lock(core.wait->mutex);
  while (stream->buffered == 0) {
    if (stream->fin_received) co_return 0;
    if (stream->reset_code) {
      throw NodeError::network("the peer reset the stream with code " + std::to_string(*stream->reset_code));
    }
    if (conn->ended()) throw NodeError::network(ended_text(*conn));
    if (core.stopped) throw NodeError::network("the endpoint is closed");
    co_await core.wait->park(std::move(lock));
    lock = std::unique_lock(core.wait->mutex);
  }
  std::size_t copied = 0;
  while (copied < buffer.size() && !stream->received.empty()) {
    auto& front = stream->received.front();
    const std::size_t take = std::min(buffer.size() - copied, front.size() - stream->received_head);
    std::memcpy(buffer.data() + copied, front.data() + stream->received_head, take);
    copied += take;
    stream->received_head += take;
    if (stream->received_head == front.size()) {
      stream->received.pop_front();
      stream->received_head = 0;
    }
  }
  stream->buffered -= copied;
  if (conn->engine && !conn->ended()) {
    if (stream->in_engine) ngtcp2_conn_extend_max_stream_offset(conn->engine, stream->id, copied);
    ngtcp2_conn_extend_max_offset(conn->engine, copied);
    // The packet thread announces new credit whenever it writes for the connection; it is woken
    // for that alone once a quarter of a window is waiting, which a blocked sender always reaches.
    stream->unannounced += copied;
    conn->unannounced += copied;
    if (stream->unannounced >= kStreamWindowBytes / 4 || conn->unannounced >= kConnectionWindowBytes / 4) {
      stream->unannounced = 0;
      conn->unannounced = 0;
      core.request_flush(*conn);
    }
  }
  co_return copied;
}

StreamWriter::~StreamWriter() {
  QuicEndpoint::Core& core = conn_->core;
  std::lock_guard lock(core.wait->mutex);
  Stream& stream = *stream_;
  stream.writer_gone = true;
  if (!stream.fin_requested && !stream.write_closed && stream.in_engine && conn_->engine && !conn_->ended()) {
    // Left without finish(): the peer must not take what it got for the whole.
    ngtcp2_conn_shutdown_stream_write(conn_->engine, stream.id, 0);
    stream.write_closed = true;
    stream.outgoing.clear();
    stream.outgoing_head = 0;
    core.request_flush(*conn_);
  }
}

Task<void> StreamWriter::write_all(std::span<const std::uint8_t> bytes) {
  auto conn = conn_;
  auto stream = stream_;
  QuicEndpoint::Core& core = conn->core;
  std::unique_lock lock(core.wait->mutex);
  while (!bytes.empty()) {
    if (conn->ended()) throw NodeError::network(ended_text(*conn));
    if (core.stopped) throw NodeError::network("the endpoint is closed");
    if (stream->stop_code) {
      throw NodeError::network("the peer stopped the stream with code " + std::to_string(*stream->stop_code));
    }
    if (stream->write_closed || !stream->in_engine) throw NodeError::network("the stream is closed");
    if (stream->fin_requested) throw NodeError::network("the stream is already finished");
    const std::uint64_t held = stream->written - stream->acked;
    if (held >= kSendWindowBytes) {
      co_await core.wait->park(std::move(lock));
      lock = std::unique_lock(core.wait->mutex);
      continue;
    }
    // Small writes fill the last chunk: its capacity is reserved whole, so bytes already handed to
    // ngtcp2 never move.
    if (stream->outgoing.empty() || stream->outgoing.back().size() == kChunkBytes) {
      std::vector<std::uint8_t> chunk;
      if (!stream->spare.empty()) {
        chunk = std::move(stream->spare.back());
        stream->spare.pop_back();
        chunk.clear();
      }
      chunk.reserve(kChunkBytes);
      stream->outgoing.push_back(std::move(chunk));
    }
    auto& last = stream->outgoing.back();
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>({kSendWindowBytes - held, bytes.size(), kChunkBytes - last.size()}));
    last.insert(last.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    stream->written += take;
    bytes = bytes.subspan(take);
    core.request_flush(*conn);
  }
}

Task<void> StreamWriter::finish() {
  auto conn = conn_;
  auto stream = stream_;
  QuicEndpoint::Core& core = conn->core;
  std::lock_guard lock(core.wait->mutex);
  if (stream->fin_requested) throw NodeError::network("the stream is already finished");
  if (stream->stop_code) {
    throw NodeError::network("the peer stopped the stream with code " + std::to_string(*stream->stop_code));
  }
  stream->fin_requested = true;
  // A peer that read the answer and closed the connection before this end was sent has lost
  // nothing: the end has no one left to reach, and finishing is no failure.
  if (conn->ended()) co_return;
  if (stream->write_closed) throw NodeError::network("the stream is closed");
  if (stream->in_engine) core.request_flush(*conn);
  co_return;
}

}  // namespace

// --- QuicConnection ------------------------------------------------------------------------------

QuicConnection::QuicConnection(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

const EndpointId& QuicConnection::remote_id() const { return handle_->remote_id; }

SocketAddr QuicConnection::remote_address() const {
  std::lock_guard lock(handle_->core->wait->mutex);
  return handle_->conn->remote;
}

Task<BidiStream> QuicConnection::open_bidi_stream() {
  auto handle = handle_;
  auto& core = *handle->core;
  auto conn = handle->conn;
  std::unique_lock lock(core.wait->mutex);
  while (true) {
    if (conn->ended()) throw NodeError::network(ended_text(*conn));
    if (core.stopped || !conn->engine) throw NodeError::network("the endpoint is closed");
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn->engine, &id, nullptr);
    if (rv == 0) {
      auto stream = std::make_shared<Stream>(id);
      conn->streams.emplace(id, stream);
      co_return handle->make_stream(handle, std::move(stream));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      throw NodeError::network(std::string("cannot open a stream: ") + ngtcp2_strerror(rv));
    }
    co_await core.wait->park(std::move(lock));
    lock = std::unique_lock(core.wait->mutex);
  }
}

Task<BidiStream> QuicConnection::accept_bidi_stream() {
  auto handle = handle_;
  auto& core = *handle->core;
  auto conn = handle->conn;
  std::unique_lock lock(core.wait->mutex);
  while (conn->incoming_streams.empty()) {
    if (conn->ended()) throw NodeError::network(ended_text(*conn));
    if (core.stopped) throw NodeError::network("the endpoint is closed");
    co_await core.wait->park(std::move(lock));
    lock = std::unique_lock(core.wait->mutex);
  }
  auto stream = std::move(conn->incoming_streams.front());
  conn->incoming_streams.pop_front();
  co_return handle->make_stream(handle, std::move(stream));
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
  auto& core = *handle_->core;
  std::lock_guard lock(core.wait->mutex);
  if (handle_->conn->ended() || core.closed) return;
  asio::post(core.io, [core = handle_->core, conn = handle_->conn, code, text = std::string(reason)] {
    std::unique_lock held(core->wait->mutex);
    core->close_after_sending(*conn, code, text);
    core->finish_round(held);
  });
}

Task<CloseInfo> QuicConnection::closed() {
  auto handle = handle_;
  auto& core = *handle->core;
  std::unique_lock lock(core.wait->mutex);
  while (!handle->conn->ended()) {
    if (core.stopped) co_return CloseInfo{CloseInfo::Kind::Local, false, 0, "the endpoint is closed"};
    co_await core.wait->park(std::move(lock));
    lock = std::unique_lock(core.wait->mutex);
  }
  co_return handle->conn->close_info;
}

// --- QuicEndpoint --------------------------------------------------------------------------------

QuicEndpoint::QuicEndpoint(const NodeKey& key, QuicSettings settings)
    : core_(std::make_shared<Core>(key, std::move(settings))) {
  core_->thread = std::thread([core = core_.get()] { core->io.run(); });
}

QuicEndpoint::~QuicEndpoint() { close(); }

PathId QuicEndpoint::bind_udp(const SocketAddr& local) {
  auto path = std::make_shared<UdpPath>(core_->io, local);
  std::lock_guard lock(core_->wait->mutex);
  if (core_->closed) throw NodeError::network("the endpoint is closed");
  const PathId id = core_->next_path++;
  Core::PathEntry entry{path, path.get(), to_sockaddr(path->local_address())};
  core_->paths.emplace(id, entry);
  core_->udp_order.push_back(id);
  asio::post(core_->io, [core = core_.get(), udp = path.get(), id] {
    udp->start([core, id](const std::vector<std::pair<SocketAddr, std::span<const std::uint8_t>>>& batch) {
      core->on_batch(id, batch);
    });
  });
  return id;
}

PathId QuicEndpoint::add_path(std::shared_ptr<PacketPath> path) {
  std::lock_guard lock(core_->wait->mutex);
  if (core_->closed) throw NodeError::network("the endpoint is closed");
  const PathId id = core_->next_path++;
  Core::PathEntry entry{path, nullptr, to_sockaddr(path->local_address())};
  core_->paths.emplace(id, std::move(entry));
  return id;
}

void QuicEndpoint::remove_path(PathId path) {
  std::lock_guard lock(core_->wait->mutex);
  auto found = core_->paths.find(path);
  if (found == core_->paths.end() || found->second.udp) return;
  core_->paths.erase(found);
}

void QuicEndpoint::deliver(PathId path, const SocketAddr& from, std::span<const std::uint8_t> datagram) {
  std::lock_guard lock(core_->wait->mutex);
  if (core_->stopped) return;
  asio::post(core_->io, [core = core_.get(), path, from, bytes = std::vector<std::uint8_t>(datagram.begin(), datagram.end())] {
    std::vector<std::pair<SocketAddr, std::span<const std::uint8_t>>> batch{{from, bytes}};
    core->on_batch(path, batch);
  });
}

std::vector<SocketAddr> QuicEndpoint::udp_addresses() const {
  std::lock_guard lock(core_->wait->mutex);
  std::vector<SocketAddr> addresses;
  for (PathId id : core_->udp_order) {
    auto found = core_->paths.find(id);
    if (found != core_->paths.end()) addresses.push_back(found->second.path->local_address());
  }
  return addresses;
}

std::optional<PathId> QuicEndpoint::udp_path_for(const SocketAddr& remote) const {
  std::lock_guard lock(core_->wait->mutex);
  for (PathId id : core_->udp_order) {
    auto found = core_->paths.find(id);
    if (found != core_->paths.end() && found->second.path->local_address().family == remote.family) return id;
  }
  return std::nullopt;
}

Task<QuicConnection> QuicEndpoint::connect(const EndpointId& id, std::vector<PathTarget> targets) {
  auto core = core_;
  if (targets.empty()) throw NodeError::network("no address to dial");
  auto dial = std::make_shared<Dial>();
  // Attempts still running when the wait is abandoned are dropped with it.
  struct Abandon {
    std::shared_ptr<Core> core;
    std::shared_ptr<Dial> dial;
    bool keep = false;
    ~Abandon() {
      if (keep) return;
      std::lock_guard held(core->wait->mutex);
      if (core->closed) return;
      asio::post(core->io, [core = core, dial = dial] {
        std::unique_lock again(core->wait->mutex);
        for (auto& attempt : dial->attempts) core->close_local(*attempt, 0, "", CloseInfo::Kind::Local);
        core->finish_round(again);
      });
    }
  } abandon{core, dial};
  std::unique_lock lock(core->wait->mutex);
  if (core->closed) throw NodeError::network("the endpoint is closed");
  for (const auto& target : targets) {
    auto conn = core->start_client(id, target);
    conn->dial = dial;
    dial->attempts.push_back(conn);
    core->request_flush(*conn);
  }
  while (!dial->winner) {
    if (dial->failed == dial->attempts.size()) throw NodeError::network(dial->last_failure);
    if (core->closed) throw NodeError::network("the endpoint is closed");
    co_await core->wait->park(std::move(lock));
    lock = std::unique_lock(core->wait->mutex);
  }
  abandon.keep = true;
  auto winner = dial->winner;
  for (auto& attempt : dial->attempts) attempt->dial.reset();
  lock.unlock();
  co_return QuicConnection(std::make_shared<QuicConnection::Handle>(core, winner));
}

Task<std::optional<QuicConnection>> QuicEndpoint::accept() {
  auto core = core_;
  std::unique_lock lock(core->wait->mutex);
  while (core->accepted.empty()) {
    if (core->closed) co_return std::nullopt;
    co_await core->wait->park(std::move(lock));
    lock = std::unique_lock(core->wait->mutex);
  }
  auto conn = std::move(core->accepted.front());
  core->accepted.pop_front();
  lock.unlock();
  co_return QuicConnection(std::make_shared<QuicConnection::Handle>(core, std::move(conn)));
}

std::size_t QuicEndpoint::connection_count() const {
  std::lock_guard lock(core_->wait->mutex);
  return core_->conns.size();
}

void QuicEndpoint::close() {
  {
    std::lock_guard lock(core_->wait->mutex);
    if (core_->closed) return;
    core_->closed = true;
    core_->wait->wake_all();
  }
  // The closing packets go out before the sockets close; the closing periods are not waited for.
  asio::post(core_->io, [core = core_.get()] {
    std::unique_lock lock(core->wait->mutex);
    const auto open = core->conns;
    for (const auto& conn : open) core->close_local(*conn, 0, "done", CloseInfo::Kind::Local);
    core->accepted.clear();
    core->finish_round(lock);
    lock.lock();
    const auto closing = core->conns;
    for (const auto& conn : closing) core->forget(*conn);
    for (auto& [id, entry] : core->paths) {
      if (entry.udp) entry.udp->close();
    }
    core->work.reset();
  });
  if (core_->thread.joinable()) core_->thread.join();
  std::lock_guard lock(core_->wait->mutex);
  core_->stopped = true;
  const auto open = core_->conns;
  for (const auto& conn : open) core_->forget(*conn);
  core_->paths.clear();
  core_->wait->wake_all();
}

}  // namespace vortan::net::quic
