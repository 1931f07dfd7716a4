// The endpoint core's pacing: the packets each connection's engine writes, one send quantum at a time,
// batched by path into the round's outbox, with their buffers kept for the next batches.
#include "net/quic/pacing.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "net/quic/endpoint_core.hpp"

namespace vortan::net::quic {

void Pacing::write_pending(Conn& conn) {
  if (!conn.engine || conn.ended()) return;
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  ngtcp2_tstamp now = timestamp();
  // ngtcp2 keeps each packet within what the path is known to carry, but writes the probe of a
  // longer size only into room for it: every write offers room for the longest, or the path's
  // datagrams would stay at the 1,200 bytes every path carries.
  const std::size_t packet_size =
      std::min(kMaxPacketBytes, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn.engine));
  std::size_t packets_left = kWriteRounds * kBatchPackets;
  // Once the handshake is over, packets leave one send quantum at a time, the burst the congestion
  // controller lets go at once: after each the pacing is told, and the next goes in this turn only
  // if its time has come already (ngtcp2 writes nothing before it), else the timer brings it.
  // Before that the only estimate of the path is the default 333 ms round trip, which would hold
  // the handshake's second flight back for tens of milliseconds even on loopback.
  const bool paced = conn.state == Conn::State::Established;
  auto quantum_packets = [&] {
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn.engine);
    return std::clamp<std::size_t>(quantum / std::max<std::size_t>(packet_size, 1), 1, kBatchPackets);
  };
  std::size_t quantum_left = paced ? quantum_packets() : packets_left;
  // And no faster than the path carries while it drops much of what it is sent (PathPacer).
  if (paced) {
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(conn.engine, &stat);
    conn.pacer.observe(now, stat);
  }
  bool held = false;
  std::uint64_t fresh = 0;  // stream bytes sent for the first time in the packet being written
  // Every pass tries blocked streams again: ngtcp2 reports a stream blocked by the connection's
  // window the same way as one blocked by its own, and only the latter's end has a callback.
  core.windows.wake_credited_writers(conn);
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
  core.direct.write_path_message(conn, now);
  if (!conn.engine || conn.ended()) return;
  std::size_t next = 0;
  std::size_t filled = 0;
  std::size_t packets = 0;
  std::size_t segment = 0;
  bool batch_closed = false;
  // The packets of one batch share their path: a probe of a new path, or the first packets after
  // a move, start a batch of their own.
  PathTarget batch_target{conn.path, conn.remote};
  auto flush_batch = [&] {
    if (filled > 0) queue_to(batch_target, std::span<const std::uint8_t>(scratch.data(), filled), segment);
    filled = 0;
    packets = 0;
    segment = 0;
    batch_closed = false;
  };

  while (true) {
    if (paced && conn.pacer.holds()) {
      held = true;
      break;
    }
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
        conn.engine, &storage.path, &info, scratch.data() + filled, kMaxPacketBytes, &taken, flags,
        stream ? stream->id : -1, count ? vectors.data() : nullptr, count, now);
    if (size < 0) {
      if (size == NGTCP2_ERR_WRITE_MORE) {
        // The packet has room left: for more of this stream if it took some, else for the next.
        note_sent(*stream, taken, flags);
        if (taken > 0) fresh += static_cast<std::uint64_t>(taken);
        if (taken <= 0 || !stream->wants_to_send()) ++next;
        continue;
      }
      if (size == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream->flow_blocked = true;
        ++next;
        continue;
      }
      if (size == NGTCP2_ERR_STREAM_SHUT_WR || size == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The peer stopped the stream and ngtcp2 reset it, or ngtcp2 no longer knows it: a writer
        // waiting for room learns it now.
        stream->write_closed = true;
        core.rounds.wake_needed = true;
        ++next;
        continue;
      }
      flush_batch();
      core.on_engine_error(conn, static_cast<int>(size));
      return;
    }
    if (stream && taken >= 0) note_sent(*stream, taken, flags);
    if (size == 0) break;
    const auto length = static_cast<std::size_t>(size);
    if (stream && taken > 0) fresh += static_cast<std::uint64_t>(taken);
    conn.pacer.on_sent(length, std::exchange(fresh, 0));
    const auto target = core.target_of(storage.path);
    if (!target) {
      // Its path is gone: the packet is lost, as it would be on the wire.
      if (--packets_left == 0) break;
      continue;
    }
    const bool other_path = packets > 0 && (target->path != batch_target.path || target->remote != batch_target.remote);
    if (packets > 0 && (other_path || batch_closed || length > segment)) {
      // Only the last datagram of a batch may be shorter: a longer one, or one after a shorter
      // one, starts the next batch.
      queue_to(batch_target, std::span<const std::uint8_t>(scratch.data(), filled), segment);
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
    batch_target = *target;
    if (packets >= kBatchPackets) flush_batch();
    if (--packets_left == 0) {
      // Enough for one turn: the rest goes after the packets that arrived meanwhile.
      core.rounds.request_flush(conn);
      break;
    }
    if (paced && --quantum_left == 0) {
      flush_batch();
      ngtcp2_conn_update_pkt_tx_time(conn.engine, now);
      now = timestamp();
      quantum_left = quantum_packets();
    }
  }
  flush_batch();
  if (conn.pending_close && std::none_of(conn.streams.begin(), conn.streams.end(),
                                         [](const auto& entry) { return entry.second->wants_to_send(); })) {
    const auto [code, reason] = std::move(*conn.pending_close);
    conn.pending_close.reset();
    core.close_local(conn, code, reason, CloseInfo::Kind::Local);
    return;
  }
  if (paced) ngtcp2_conn_update_pkt_tx_time(conn.engine, now);
  core.timers.arm_timer(conn);
  // Held to what the path carries: the timer brings the next write once there is room again.
  if (held && conn.pacer.next_send() < conn.armed) core.timers.arm_at(conn, conn.pacer.next_send());
}

void Pacing::note_sent(Stream& stream, ngtcp2_ssize taken, std::uint32_t flags) {
  if (taken < 0) return;
  stream.sent += static_cast<std::uint64_t>(taken);
  if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream.sent == stream.written) stream.fin_sent = true;
}

void Pacing::queue_packet(Conn& conn, std::span<const std::uint8_t> bytes, std::size_t segment) {
  queue_to(PathTarget{conn.path, conn.remote}, bytes, segment);
}

void Pacing::queue_to(const PathTarget& target, std::span<const std::uint8_t> bytes, std::size_t segment) {
  auto found = core.paths.find(target.path);
  if (found == core.paths.end()) return;
  std::vector<std::uint8_t> copy;
  if (!spare_buffers.empty()) {
    copy = std::move(spare_buffers.back());
    spare_buffers.pop_back();
  }
  copy.assign(bytes.begin(), bytes.end());
  outbox.push_back(Outgoing{found->second.path, target.remote, std::move(copy), segment});
}

std::vector<Outgoing> Pacing::take_outbox() {
  auto sending = std::move(outbox);
  outbox.clear();
  return sending;
}

void Pacing::recycle(std::vector<Outgoing>& sent) {
  for (auto& packet : sent) {
    if (spare_buffers.size() < kSpareBuffers) spare_buffers.push_back(std::move(packet.bytes));
  }
}

}  // namespace vortan::net::quic
