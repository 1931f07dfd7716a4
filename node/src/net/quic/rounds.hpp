// The rounds of the packet thread: what happens while the mutex is held (datagrams read, timers
// handled, writes asked for) is gathered here, and the round's end writes for the connections that
// received packets, wakes the waiters once, and sends the round's packets with the mutex released.
// The core owns one (`QuicEndpoint::Core::rounds`); guarded by the core's mutex. Private to net/quic.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "net/quic/connection.hpp"
#include "net/quic/quic.hpp"

namespace vortan::net::quic {

struct Rounds {
  Rounds(QuicEndpoint::Core& owner, boost::asio::io_context& io) : core(owner), read_wake_timer(io), trim_timer(io) {}

  // Ends a round of work: writes for the connections that received packets, wakes waiters, then
  // sends the round's packets with the mutex released. Requires: `lock` holds the mutex; on the
  // packet thread.
  void finish_round(std::unique_lock<std::mutex>& lock);
  // Asks the packet thread to write what the connection has pending. Requires: mutex held.
  void request_flush(Conn& conn);
  // The connection received packets this round: the round's end writes for it. Requires: mutex held.
  void touch(Conn& conn);
  // Wakes the waiters kReadWakeDelay from now, unless that is already due. Requires: mutex held.
  void wake_readers_soon();
  // Gives the allocator's free memory back to the system kTrimDelay after the last call, once.
  // Requires: mutex held.
  void trim_soon();
  // A batch of datagrams a path read, handled in one round. Takes the mutex; on the packet thread.
  void on_batch(PathId path, const std::vector<std::pair<SocketAddr, std::span<const std::uint8_t>>>& batch);

  QuicEndpoint::Core& core;
  std::vector<std::shared_ptr<Conn>> touched;
  // The round's end wakes every waiter.
  bool wake_needed = false;
  // The round's end asks for the allocator to give the system what a crowd left free (trim_soon).
  bool trim_due = false;
  // Datagrams that a relay path handed over and the packet thread has not taken yet: those that
  // arrive while it is busy are taken together, in one round with one acknowledgement.
  struct Delivered {
    PathId path = 0;
    SocketAddr from;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Delivered> delivered;
  // The readers' wake for the bytes that arrived without waking them at once (kReadWakeDelay).
  boost::asio::steady_timer read_wake_timer;
  bool read_wake_armed = false;
  // The trim's timer and when it is due; a later end of a crowd moves it on.
  boost::asio::steady_timer trim_timer;
  bool trim_armed = false;
  std::chrono::steady_clock::time_point trim_at;

 private:
  void wait_to_trim();
};

}  // namespace vortan::net::quic
