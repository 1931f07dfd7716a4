// The endpoint core's rounds on the packet thread: the end of each round (writes, wakes, the
// round's packets, giving memory back), the readers' delayed wake, the writes asked for in a later
// turn and the batches of datagrams the paths hand over.
#include "net/quic/rounds.hpp"

#include <malloc.h>

#include <boost/asio/post.hpp>

#include <algorithm>

#include "net/quic/endpoint_core.hpp"

namespace vortan::net::quic {

void Rounds::finish_round(std::unique_lock<std::mutex>& lock) {
  auto touched_now = std::move(touched);
  touched.clear();
  for (auto& conn : touched_now) core.pacing.write_pending(*conn);
  if (wake_needed) {
    wake_needed = false;
    core.wait->wake_all();
  }
  if (std::exchange(trim_due, false)) trim_soon();
  auto sending = core.pacing.take_outbox();
  lock.unlock();
  for (auto& packet : sending) packet.path->send(packet.to, packet.bytes, packet.segment);
  core.pacing.recycle(sending);
}

void Rounds::trim_soon() {
  if (core.closed) return;
  trim_at = std::chrono::steady_clock::now() + kTrimDelay;
  if (std::exchange(trim_armed, true)) return;
  wait_to_trim();
}

void Rounds::wait_to_trim() {
  trim_timer.expires_at(trim_at);
  trim_timer.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    std::unique_lock lock(core.wait->mutex);
    if (core.closed) return;
    if (std::chrono::steady_clock::now() < trim_at) {
      wait_to_trim();
      return;
    }
    trim_armed = false;
    lock.unlock();
    // What a crowd of streams and their serving tasks left free the allocator keeps in its
    // arenas, where the system never gets it back; the crowd is gone, so it is handed back now.
    ::malloc_trim(0);
  });
}

void Rounds::request_flush(Conn& conn) {
  if (conn.flush_posted || core.closed) return;
  conn.flush_posted = true;
  asio::post(core.io, [this, target = conn.shared_from_this()] {
    std::unique_lock lock(core.wait->mutex);
    target->flush_posted = false;
    core.pacing.write_pending(*target);
    finish_round(lock);
  });
}

void Rounds::touch(Conn& conn) {
  auto self = conn.shared_from_this();
  if (std::find(touched.begin(), touched.end(), self) == touched.end()) touched.push_back(std::move(self));
}

void Rounds::wake_readers_soon() {
  if (read_wake_armed || core.closed) return;
  read_wake_armed = true;
  read_wake_timer.expires_after(kReadWakeDelay);
  read_wake_timer.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    std::unique_lock lock(core.wait->mutex);
    read_wake_armed = false;
    wake_needed = true;
    finish_round(lock);
  });
}

void Rounds::on_batch(PathId path, const std::vector<std::pair<SocketAddr, std::span<const std::uint8_t>>>& batch) {
  std::unique_lock lock(core.wait->mutex);
  for (const auto& [from, datagram] : batch) core.on_datagram(path, from, datagram);
  finish_round(lock);
}

}  // namespace vortan::net::quic
