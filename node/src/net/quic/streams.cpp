/*
 * Implements the reading and writing ends of a stream as coroutines over one shared Stream, whose
 * buffers the packet thread fills and drains under the endpoint's mutex. The ends do not send
 * packets themselves: they change the buffers or the ngtcp2 state and ask for a flush. A call that
 * cannot go on parks, which gives up the mutex, then locks again and checks everything anew,
 * because a wake is meant for all waiters and promises nothing to one. Destroying an end early
 * tells the peer so, while a finished writer leaves its queued bytes to be sent.
 */
#include "net/quic/endpoint_core.hpp"

#include <algorithm>
#include <cstring>

#include "base/error.hpp"

namespace vortan::net::quic {

using runtime::Task;

namespace {

class StreamReader final : public ByteReader {
 public:
  StreamReader(std::shared_ptr<QuicConnection::Handle> handle, std::shared_ptr<Conn> conn,
               std::shared_ptr<Stream> stream)
      : handle_(std::move(handle)), conn_(std::move(conn)), stream_(std::move(stream)) {}
  ~StreamReader() override;

  Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override;

 private:
  // No method uses the handle; it is held so that it lives at least as long as this end of the
  // stream.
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
  Task<void> delivered() override;

 private:
  std::shared_ptr<QuicConnection::Handle> handle_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> stream_;
};

StreamReader::~StreamReader() {
  QuicEndpoint::Core& core = conn_->core;
  std::lock_guard lock(core.wait->mutex);
  Stream& stream = *stream_;
  stream.reader_gone = true;
  // With the end received and all bytes read there is nothing left to ask the peer to stop.
  const bool complete = stream.fin_received && stream.buffered == 0;
  if (conn_->engine && !conn_->ended()) {
    // Unread bytes still count against the connection's receive window, which all its streams
    // share. Without this credit, each abandoned stream would shrink that window for the others.
    if (stream.buffered > 0) ngtcp2_conn_extend_max_offset(conn_->engine, stream.buffered);
    if (!complete && !stream.reset_code && stream.in_engine) {
      ngtcp2_conn_shutdown_stream_read(conn_->engine, stream.id, 0);
    }
    core.rounds.request_flush(*conn_);
  }
  stream.received.clear();
  stream.buffered = 0;
}

Task<std::size_t> StreamReader::read_some(std::span<std::uint8_t> buffer) {
  // These copies live in the coroutine's frame, so the connection and the stream outlast a reader
  // destroyed while the read is parked.
  auto conn = conn_;
  auto stream = stream_;
  QuicEndpoint::Core& core = conn->core;
  const auto cancel = co_await boost::asio::this_coro::cancellation_state;
  std::unique_lock lock(core.wait->mutex);
  // Buffered bytes come before the end or any error: with 10 bytes left after the peer's end, one
  // read gives the 10 and the next gives 0. An empty buffer also gives 0 once bytes are there, so
  // 0 means the end only to a caller that offered room.
  while (stream->buffered == 0) {
    if (stream->fin_received) co_return 0;
    if (stream->reset_code) {
      throw NodeError::network("the peer reset the stream with code " + std::to_string(*stream->reset_code));
    }
    if (conn->ended()) throw NodeError::network(ended_text(*conn));
    if (core.stopped) throw NodeError::network("the endpoint is closed");
    co_await core.wait->park(std::move(lock));
    lock = std::unique_lock(core.wait->mutex);
    runtime::leave_if_cancelled(cancel);
  }
  std::size_t copied = 0;
  // One read may cross chunks: with chunks of 100 and 50 bytes, received_head at 80 and a buffer
  // of 60, it takes 20 bytes, drops the first chunk, takes 40 more and leaves received_head at 40.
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
  if (conn->engine && !conn->ended()) core.windows.give_back_credit(*conn, *stream, copied);
  co_return copied;
}

StreamWriter::~StreamWriter() {
  QuicEndpoint::Core& core = conn_->core;
  std::lock_guard lock(core.wait->mutex);
  Stream& stream = *stream_;
  stream.writer_gone = true;
  // After finish() this is skipped, so the queued bytes and the end still go out.
  if (!stream.fin_requested && !stream.write_closed && stream.in_engine && conn_->engine && !conn_->ended()) {
    // Left without finish(): the peer must not take what it got for the whole.
    ngtcp2_conn_shutdown_stream_write(conn_->engine, stream.id, 0);
    // wants_to_send() is false from here on, so no write pass looks for bytes in the emptied
    // queue.
    stream.write_closed = true;
    stream.outgoing.clear();
    stream.outgoing_head = 0;
    core.rounds.request_flush(*conn_);
  }
}

// Returns once all bytes are copied into the queue, not when they are sent; delivered() waits for
// the acknowledgement. The caller's bytes must stay valid until then, as they are copied piece by
// piece around the waits. On an error, a first part may already be queued.
Task<void> StreamWriter::write_all(std::span<const std::uint8_t> bytes) {
  auto conn = conn_;
  auto stream = stream_;
  QuicEndpoint::Core& core = conn->core;
  std::unique_lock lock(core.wait->mutex);
  while (!bytes.empty()) {
    if (conn->ended()) throw NodeError::network(ended_text(*conn));
    if (core.stopped) throw NodeError::network("the endpoint is closed");
    if (stream->write_closed || !stream->in_engine) throw NodeError::network("the stream is closed");
    if (stream->fin_requested) throw NodeError::network("the stream is already finished");
    // Counts everything not yet acknowledged, whether sent or still queued, so a slow peer holds
    // the writer back and bounds the memory.
    const std::uint64_t held = stream->written - stream->acked;
    const std::uint64_t window = conn->send_window(*stream);
    if (held >= window) {
      stream->room_wanted = true;
      // Waiting for a whole chunk of room spares a wake for every small acknowledgement: a window
      // of ten chunks wakes the writer at nine. A window of one chunk or less waits until nothing
      // is held.
      stream->room_at = window > kChunkBytes ? window - kChunkBytes : 0;
      co_await core.wait->park(std::move(lock));
      lock = std::unique_lock(core.wait->mutex);
      continue;
    }
    // Small writes fill the last chunk up to its capacity, never past it, so bytes already handed
    // to ngtcp2 never move. A chunk is sized for the write that starts it, up to kChunkBytes: an
    // answer of a few bytes does not hold a whole chunk for as long as its stream lives.
    if (stream->outgoing.empty() || stream->outgoing.back().size() == stream->outgoing.back().capacity()) {
      std::vector<std::uint8_t> chunk;
      if (!stream->spare.empty()) {
        chunk = std::move(stream->spare.back());
        stream->spare.pop_back();
        chunk.clear();
      }
      // A reused spare keeps its capacity when that is already larger, since reserve never
      // shrinks.
      chunk.reserve(static_cast<std::size_t>(std::clamp<std::uint64_t>(bytes.size(), kMinChunkBytes, kChunkBytes)));
      stream->outgoing.push_back(std::move(chunk));
    }
    auto& last = stream->outgoing.back();
    // At least 1 here, as each of the three limits is above zero, so the loop moves on. With a
    // window of 1000, 700 held, 500 to write and 400 free in the chunk, it takes 300, and the next
    // turn waits for room.
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>({window - held, bytes.size(), last.capacity() - last.size()}));
    last.insert(last.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    stream->written += take;
    bytes = bytes.subspan(take);
    core.rounds.request_flush(*conn);
  }
}

Task<void> StreamWriter::finish() {
  auto conn = conn_;
  auto stream = stream_;
  QuicEndpoint::Core& core = conn->core;
  std::lock_guard lock(core.wait->mutex);
  if (stream->fin_requested) throw NodeError::network("the stream is already finished");
  // Set before the checks below, so even a finish() that throws counts as asked for: a second call
  // fails, and the destructor does not reset the stream.
  stream->fin_requested = true;
  // A peer that read the answer and closed the connection before this end was sent has lost
  // nothing: the end has no one left to reach, and finishing is no failure.
  if (conn->ended()) co_return;
  if (stream->write_closed) throw NodeError::network("the stream is closed");
  if (stream->in_engine) core.rounds.request_flush(*conn);
  co_return;
}

// The writer's wait for room, down to no byte unacknowledged: the acknowledgement that frees the
// last bytes wakes it as it wakes a writer waiting for room.
Task<void> StreamWriter::delivered() {
  auto conn = conn_;
  auto stream = stream_;
  QuicEndpoint::Core& core = conn->core;
  std::unique_lock lock(core.wait->mutex);
  // Looks at the acknowledged bytes before any error, so a connection that ended after the last
  // acknowledgement is still a success. Only bytes count, not the stream's end.
  while (stream->acked < stream->written) {
    if (conn->ended()) throw NodeError::network(ended_text(*conn));
    if (core.stopped) throw NodeError::network("the endpoint is closed");
    if (stream->write_closed || !stream->in_engine) throw NodeError::network("the stream is closed");
    stream->room_wanted = true;
    // room_at holds a single threshold shared with write_all, so the two must not wait on one
    // stream at the same time.
    stream->room_at = 0;
    co_await core.wait->park(std::move(lock));
    lock = std::unique_lock(core.wait->mutex);
  }
}

}  // namespace

BidiStream QuicConnection::Handle::make_stream(const std::shared_ptr<Handle>& self, std::shared_ptr<Stream> stream) {
  // Braces evaluate from left to right: the writer has copied the stream pointer before the
  // reader's argument moves it away.
  return BidiStream{std::make_unique<StreamWriter>(self, conn, stream),
                    std::make_unique<StreamReader>(self, conn, std::move(stream))};
}

}  // namespace vortan::net::quic
