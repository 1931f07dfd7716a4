// Shard sinks for tests of the shard fetch and the download: one that keeps what it is handed in
// memory, and the delivery of bytes to any sink as a fetch would hand them over.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "features/download/ports.hpp"

namespace vortan::test_support {

// Keeps every byte it is handed, read through two buffers of `piece` bytes that it hands out in
// turn, as a sink still at work on the last piece does; not safe for concurrent use.
class CollectingSink final : public features::download::ShardSink {
 public:
  explicit CollectingSink(std::size_t piece = 64 * 1024) : buffers_{std::vector<std::uint8_t>(piece), std::vector<std::uint8_t>(piece)} {}

  std::span<std::uint8_t> buffer() override { return buffers_[current_]; }
  runtime::Task<void> take(std::size_t length) override {
    const auto& taken = buffers_[current_];
    bytes.insert(bytes.end(), taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(length));
    current_ = 1 - current_;
    co_return;
  }

  std::vector<std::uint8_t> bytes;

 private:
  std::array<std::vector<std::uint8_t>, 2> buffers_;
  std::size_t current_ = 0;
};

// Hands the bytes to the sink through its buffers, a buffer's worth at a time; their count.
inline runtime::Task<std::uint64_t> deliver(features::download::ShardSink& sink, std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const auto buffer = sink.buffer();
    const std::size_t piece = std::min(buffer.size(), bytes.size() - at);
    std::memcpy(buffer.data(), bytes.data() + at, piece);
    co_await sink.take(piece);
    at += piece;
  }
  co_return bytes.size();
}

}  // namespace vortan::test_support
