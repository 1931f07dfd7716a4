// Shard sinks for tests of the shard fetch and the download: one that keeps what it is handed in
// memory, and the delivery of bytes to any sink as a fetch would hand them over.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "features/download/ports.hpp"

namespace vortan::test_support {

// Keeps every byte it is handed, read through a buffer of `piece` bytes; not safe for concurrent
// use.
class CollectingSink final : public features::download::ShardSink {
 public:
  explicit CollectingSink(std::size_t piece = 64 * 1024) : buffer_(piece) {}

  std::span<std::uint8_t> buffer() override { return buffer_; }
  runtime::Task<void> take(std::size_t length) override {
    bytes.insert(bytes.end(), buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
    co_return;
  }

  std::vector<std::uint8_t> bytes;

 private:
  std::vector<std::uint8_t> buffer_;
};

// Hands the bytes to the sink through its buffer, a buffer's worth at a time; their count.
inline runtime::Task<std::uint64_t> deliver(features::download::ShardSink& sink, std::span<const std::uint8_t> bytes) {
  const auto buffer = sink.buffer();
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t piece = std::min(buffer.size(), bytes.size() - at);
    std::memcpy(buffer.data(), bytes.data() + at, piece);
    co_await sink.take(piece);
    at += piece;
  }
  co_return bytes.size();
}

}  // namespace vortan::test_support
