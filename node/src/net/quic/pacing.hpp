// The packets a connection's engine writes: one send quantum at a time once the handshake is over,
// the streams that want to send taken in turn, packets of one path batched, and the batches kept in
// the outbox until the round ends (rounds.hpp). The core owns one (`QuicEndpoint::Core::pacing`);
// guarded by the core's mutex. Private to net/quic.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/quic/connection.hpp"
#include "net/quic/limits.hpp"
#include "net/quic/quic.hpp"
#include "net/quic/stream_state.hpp"

namespace vortan::net::quic {

struct Pacing {
  explicit Pacing(QuicEndpoint::Core& owner) : core(owner) {}

  // Writes what the connection has pending, as far as its pacing and one turn's share allow; the
  // rest is asked for in a later turn. Requires: mutex held, on the packet thread.
  void write_pending(Conn& conn);
  // Queues a packet of the connection's on its current path.
  void queue_packet(Conn& conn, std::span<const std::uint8_t> bytes, std::size_t segment);
  // Queues `bytes` (datagrams of `segment` bytes, the last one maybe shorter) for `target`; nothing
  // for a path that is gone. Requires: mutex held.
  void queue_to(const PathTarget& target, std::span<const std::uint8_t> bytes, std::size_t segment);

  // The round's packets, taken to be sent once the mutex is released. Requires: mutex held.
  std::vector<Outgoing> take_outbox();
  // Keeps the sent packets' buffers for the next batches. On the packet thread alone, mutex or not.
  void recycle(std::vector<Outgoing>& sent);

  static void note_sent(Stream& stream, ngtcp2_ssize taken, std::uint32_t flags);

  QuicEndpoint::Core& core;
  // Filled under the mutex on the packet thread, sent after it is released.
  std::vector<Outgoing> outbox;
  std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(kBatchPackets * kMaxPacketBytes);
  // Sent batches' buffers, for the next batches. Touched by the packet thread alone.
  std::vector<std::vector<std::uint8_t>> spare_buffers;
};

}  // namespace vortan::net::quic
