// The byte streams that carry one peer exchange, whatever the carrier: the two halves of a QUIC
// stream, the local pipes behind a WebRTC data channel, or an in-memory pipe. Each direction is
// one object; a reader and a writer are each used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/runtime/task.hpp"

namespace vortan::net {

// The receiving direction of an exchange.
class ByteReader {
 public:
  virtual ~ByteReader() = default;

  // Reads at least one and at most `buffer.size()` bytes into `buffer` and returns their count;
  // 0 means the sender has finished and everything it sent has been read. Throws NodeError (kind
  // Network) carrying the carrier's message. Requires: `buffer` is not empty and outlives the call.
  virtual runtime::Task<std::size_t> read_some(std::span<std::uint8_t> buffer) = 0;

  // Reads, without waiting, up to `buffer.size()` of the bytes that have already arrived and
  // returns their count; 0 when none are waiting or the stream has ended. A carrier that cannot
  // tell reports 0. Never throws.
  virtual std::size_t read_ready(std::span<std::uint8_t> /*buffer*/) noexcept { return 0; }
};

// The sending direction of an exchange.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;

  // Sends every byte, waiting for room as long as needed. Returns once the carrier has taken them
  // into its own buffers, which says nothing of the other side: see delivered(). Throws NodeError
  // (kind Network) carrying the carrier's message. Requires: `bytes` outlives the call.
  virtual runtime::Task<void> write_all(std::span<const std::uint8_t> bytes) = 0;

  // Ends this direction: the reader on the other side sees the end after the last byte sent.
  // Throws NodeError (kind Network). Requires: called once, after the last write.
  virtual runtime::Task<void> finish() = 0;

  // Waits until the other side holds every byte written so far: a QUIC peer acknowledged them, a
  // pipe's reader took them. Throws NodeError (kind Network) when the carrier closes first, with
  // bytes still not held there.
  virtual runtime::Task<void> delivered() = 0;
};

// A reader with a buffer of its own in front of another one, so that a line can be read without
// losing the bytes that arrived behind it: they are served from the buffer first.
class BufferedReader final : public ByteReader {
 public:
  static constexpr std::size_t kCapacity = 8192;

  explicit BufferedReader(std::unique_ptr<ByteReader> inner);

  runtime::Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override;

  // Appends to `out` the bytes up to and including the first `delimiter`, taking at most `limit`
  // bytes in all; stops early when the stream ends. Nothing after the delimiter is consumed.
  // Throws NodeError (kind Network) from the inner reader. Requires: `out` outlives the call.
  runtime::Task<void> read_until(std::uint8_t delimiter, std::size_t limit, std::vector<std::uint8_t>& out);

 private:
  // Refills the empty buffer; false at the end of the stream.
  runtime::Task<bool> fill();

  std::unique_ptr<ByteReader> inner_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // the unread bytes are buffer_[start_, end_)
  std::size_t end_ = 0;
};

}  // namespace vortan::net
