// A provider's answer to a get, read the way the shard fetch reads it: the response line, the body
// bounded by its declared length and by the order's shard size, then the check leaf and the proof
// as hex. The body never holds more than was sent, nor more than the shard size.
#include <algorithm>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const runtime::SystemClock clock;
  fuzz::AllocationBound bound(size, 16);
  net::BufferedReader reader(std::make_unique<AnswerReader>(bytes));
  try {
    const auto shard = runtime::block_on(
        features::download::read_get_answer(reader, kShardBytes, clock, std::chrono::seconds(10)));
    fuzz::check(shard.data.size() <= kShardBytes && shard.data.size() <= size, "a body longer than allowed or sent");
    fuzz::check(shard.data.capacity() <= kShardBytes, "a body buffer larger than the shard size");
  } catch (const NodeError&) {
  }
  return 0;
}
