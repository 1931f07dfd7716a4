// The endpoint core's timers and rounds on the packet thread: the connections' expiry timers, the
// readers' delayed wake, the end of each round (writes, wakes, the round's packets, giving memory
// back) and the batches of datagrams the paths hand over.
#include "net/quic/endpoint_core.hpp"

#include <malloc.h>

#include <boost/asio/post.hpp>

#include <chrono>

namespace vortan::net::quic {

// --- timers --------------------------------------------------------------------------------------

void QuicEndpoint::Core::arm_at(Conn& conn, ngtcp2_tstamp when) {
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

void QuicEndpoint::Core::arm_timer(Conn& conn) {
  if (!conn.engine) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn.engine);
  if (expiry >= conn.armed) return;
  arm_at(conn, expiry);
}

void QuicEndpoint::Core::arm_closing_timer(Conn& conn) { arm_at(conn, conn.closing_until); }

void QuicEndpoint::Core::wake_readers_soon() {
  if (read_wake_armed || closed) return;
  read_wake_armed = true;
  read_wake_timer.expires_after(kReadWakeDelay);
  read_wake_timer.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    std::unique_lock lock(wait->mutex);
    read_wake_armed = false;
    wake_needed = true;
    finish_round(lock);
  });
}

void QuicEndpoint::Core::on_timer(const std::shared_ptr<Conn>& conn, std::uint64_t generation) {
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
        sync_path(*conn);
        write_pending(*conn);
      }
    }
    finish_round(lock);
  }
}

// --- rounds on the packet thread -----------------------------------------------------------------

void QuicEndpoint::Core::finish_round(std::unique_lock<std::mutex>& lock) {
  auto touched_now = std::move(touched);
  touched.clear();
  for (auto& conn : touched_now) write_pending(*conn);
  if (wake_needed) {
    wake_needed = false;
    wait->wake_all();
  }
  auto sending = std::move(outbox);
  outbox.clear();
  const bool trim = std::exchange(trim_due, false);
  lock.unlock();
  for (auto& packet : sending) packet.path->send(packet.to, packet.bytes, packet.segment);
  for (auto& packet : sending) {
    if (spare_buffers.size() < kSpareBuffers) spare_buffers.push_back(std::move(packet.bytes));
  }
  // What a crowd of streams and their serving tasks left free the allocator keeps in its arenas,
  // where the system never gets it back; the crowd is gone, so it is handed back now.
  if (trim) ::malloc_trim(0);
}

void QuicEndpoint::Core::request_flush(Conn& conn) {
  if (conn.flush_posted || closed) return;
  conn.flush_posted = true;
  asio::post(io, [this, target = conn.shared_from_this()] {
    std::unique_lock lock(wait->mutex);
    target->flush_posted = false;
    write_pending(*target);
    finish_round(lock);
  });
}

void QuicEndpoint::Core::on_batch(PathId path,
                                  const std::vector<std::pair<SocketAddr, std::span<const std::uint8_t>>>& batch) {
  std::unique_lock lock(wait->mutex);
  for (const auto& [from, datagram] : batch) on_datagram(path, from, datagram);
  finish_round(lock);
}

void QuicEndpoint::Core::on_refused(PathId path_id, const SocketAddr& to, std::span<const std::uint8_t> quoted) {
  std::unique_lock lock(wait->mutex);
  const auto path = paths.find(path_id);
  if (closed || path == paths.end()) return;
  const auto refusable = [&](const Conn& conn) {
    return !conn.server && conn.state == Conn::State::Handshaking && conn.path == path_id && conn.remote == to;
  };
  std::vector<std::shared_ptr<Conn>> refused;
  if (path->second.udp) {
    ngtcp2_version_cid ids{};
    if (ngtcp2_pkt_decode_version_cid(&ids, quoted.data(), quoted.size(), kCidBytes) != 0 || ids.scidlen == 0) return;
    const auto found = by_cid.find(cid_key(ids.scid, ids.scidlen));
    if (found != by_cid.end() && refusable(*found->second)) refused.push_back(found->second);
  } else {
    for (const auto& conn : conns) {
      if (refusable(*conn)) refused.push_back(conn);
    }
  }
  for (const auto& conn : refused) {
    end(*conn, CloseInfo{CloseInfo::Kind::Transport, false, 0, path->second.udp ? "the address refused the connection"
                                                                                : "the relay does not hold the peer"});
  }
  finish_round(lock);
}

}  // namespace vortan::net::quic
