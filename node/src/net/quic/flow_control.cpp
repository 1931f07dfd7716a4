// The endpoint core's flow control: the windows each side starts with, what a stream's writer may
// queue (within what the peer has credited, so that a peer that reads nothing holds little here)
// and the connection credit this side gives as its readers take the bytes.
#include "net/quic/flow_control.hpp"

#include <algorithm>

#include "net/quic/endpoint_core.hpp"

namespace vortan::net::quic {

ngtcp2_settings FlowWindows::engine_settings() const {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = timestamp();
  s.max_window = kMaxConnectionWindowBytes;
  s.max_stream_window = kMaxStreamWindowBytes;
  // BBR paces to the rate it measures and does not take random loss for congestion: CUBIC, the
  // default, falls to a few Mbit/s on a long path that loses one packet in a hundred.
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  // On a slow link datagrams come one by one, and an acknowledgement for every second one costs both
  // sides a wake-up per two datagrams; within the peer's acknowledgement delay every tenth does.
  s.ack_thresh = kAckThreshold;
  s.handshake_timeout = std::min<ngtcp2_duration>(
      NGTCP2_DEFAULT_HANDSHAKE_TIMEOUT,
      static_cast<ngtcp2_duration>(core.settings.idle_timeout.count()) * NGTCP2_MILLISECONDS);
  return s;
}

ngtcp2_transport_params FlowWindows::engine_params() const {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = core.settings.max_streams_per_connection;
  p.initial_max_streams_uni = 0;
  p.initial_max_stream_data_bidi_local = kStreamWindowBytes;
  p.initial_max_stream_data_bidi_remote = kStreamWindowBytes;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = kFirstConnectionWindowBytes;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(core.settings.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = kMaxDatagramFrameBytes;
  p.active_connection_id_limit = kActiveConnectionIds;
  return p;
}

std::uint64_t Conn::send_room(const Stream& stream) const {
  const std::uint64_t held = stream.written - stream.acked;
  const std::uint64_t window = send_window();
  if (held >= window) return 0;
  std::uint64_t room = window - held;
  if (!engine || !stream.in_engine) return room;
  // Bytes the peer has not credited yet are kept for it here: one chunk ahead of its credit is
  // enough to have the next packet ready when the credit comes, and no more is queued, per stream
  // and for the connection's streams together.
  std::uint64_t queued = 0;
  for (const auto& [id, other] : streams) {
    if (!other->write_closed) queued += other->written - other->sent;
  }
  const std::uint64_t stream_credit = ngtcp2_conn_get_max_stream_data_left(engine, stream.id) + kChunkBytes;
  const std::uint64_t connection_credit = std::min(ngtcp2_conn_get_max_data_left(engine), window) + kChunkBytes;
  const std::uint64_t stream_queued = stream.written - stream.sent;
  room = std::min(room, stream_credit > stream_queued ? stream_credit - stream_queued : 0);
  return std::min(room, connection_credit > queued ? connection_credit - queued : 0);
}

void FlowWindows::wake_credited_writers(Conn& conn) {
  for (auto& [id, stream] : conn.streams) {
    if (!stream->room_wanted) continue;
    if (conn.send_room(*stream) >= kCreditWakeBytes) {
      stream->room_wanted = false;
      core.rounds.wake_needed = true;
    } else if (stream->written - stream->acked < conn.send_window()) {
      // It waits for the peer's credit, not for acknowledgements: what the peer has not read may
      // never come, and the chunks kept for the next writes would wait as long.
      stream->spare.clear();
      stream->spare.shrink_to_fit();
    }
  }
}

void FlowWindows::give_back_credit(Conn& conn, Stream& stream, std::uint64_t consumed) {
  if (stream.in_engine) ngtcp2_conn_extend_max_stream_offset(conn.engine, stream.id, consumed);
  // The connection's window grows by what the readers took, until it is whole: a peer gets more
  // room only for the bytes this side has really read.
  const std::uint64_t growth = std::min(consumed, kConnectionWindowBytes - conn.receive_window);
  conn.receive_window += growth;
  ngtcp2_conn_extend_max_offset(conn.engine, consumed + growth);
  // The packet thread announces new credit whenever it writes for the connection; it is woken for
  // that alone once a quarter of a window is waiting, which a blocked sender always reaches.
  stream.unannounced += consumed;
  conn.unannounced += consumed + growth;
  if (stream.unannounced >= kStreamWindowBytes / 4 || conn.unannounced >= conn.receive_window / 4) {
    stream.unannounced = 0;
    conn.unannounced = 0;
    core.rounds.request_flush(conn);
  }
}

}  // namespace vortan::net::quic
