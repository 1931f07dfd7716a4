// A provider's answer to a get, read the way the shard fetch reads it: the response line, the body
// bounded by its declared length and by the order's shard size into a sink's fixed buffer, then
// the check leaf and the proof as hex. The body hands over no more than was sent, nor more than
// the shard size, and never more than the buffer at once.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "features/download/adapters/peer.hpp"
#include "net/stream.hpp"
#include "support.hpp"

using namespace vortan;

namespace {

constexpr std::uint64_t kShardBytes = 4096;

// The input as the provider's stream, in pieces of at most 5 bytes.
class AnswerReader final : public net::ByteReader {
 public:
  explicit AnswerReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  runtime::Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t count = std::min({buffer.size(), bytes_.size(), std::size_t{5}});
    if (count > 0) std::memcpy(buffer.data(), bytes_.data(), count);
    bytes_ = bytes_.subspan(count);
    co_return count;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Counts what it is handed through a buffer smaller than the shard, so that a body fills it more
// than once.
class CountingSink final : public features::download::ShardSink {
 public:
  std::span<std::uint8_t> buffer() override { return buffer_; }
  runtime::Task<void> take(std::size_t length) override {
    fuzz::check(length > 0 && length <= buffer_.size(), "a piece that is empty or larger than the buffer");
    taken += length;
    co_return;
  }

  std::uint64_t taken = 0;

 private:
  std::array<std::uint8_t, 1000> buffer_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const runtime::SystemClock clock;
  fuzz::AllocationBound bound(size, 16);
  net::BufferedReader reader(std::make_unique<AnswerReader>(bytes));
  CountingSink sink;
  try {
    const auto shard = runtime::block_on(
        features::download::read_get_answer(reader, kShardBytes, sink, clock, std::chrono::seconds(10)));
    fuzz::check(shard.length == sink.taken, "a length other than what the sink was handed");
  } catch (const NodeError&) {
  }
  fuzz::check(sink.taken <= kShardBytes && sink.taken <= size, "a body longer than allowed or sent");
  return 0;
}
