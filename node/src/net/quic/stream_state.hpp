// One bidirectional stream's buffers as the packet thread keeps them: the bytes received and not
// yet read, and the bytes written and not yet acknowledged. Guarded by the endpoint's mutex
// (`QuicEndpoint::Core::wait`): any thread that holds it may use a Stream. Private to net/quic.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "net/quic/limits.hpp"

namespace vortan::net::quic {

// One bidirectional stream's buffers. Guarded by the endpoint's mutex.
struct Stream {
  explicit Stream(std::int64_t stream_id) : id(stream_id) {}

  const std::int64_t id;
  bool in_engine = true;  // ngtcp2 still knows the stream
  bool refused = false;   // opened past the peer's request rate: answered on the packet thread alone

  // Receiving: bytes in order, not yet read by the reader.
  std::deque<std::vector<std::uint8_t>> received;
  std::size_t received_head = 0;  // bytes of received.front() already read
  std::uint64_t buffered = 0;
  std::uint64_t received_total = 0;  // bytes that arrived in order, read or not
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
  bool writer_gone = false;
  // The writer waits for room: it is woken once no more than `room_at` bytes are unacknowledged.
  bool room_wanted = false;
  std::uint64_t room_at = 0;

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

}  // namespace vortan::net::quic
