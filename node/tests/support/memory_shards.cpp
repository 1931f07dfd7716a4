/*
 * Keeps shards in memory under their order and slot, in place of a provider's disk. put reads a
 * body to its declared length and stores it as immutable shared bytes; get hands those same bytes
 * out through a BytesReader, and shard() gives a test its own copy. The mutex guards the map,
 * while calls_ counts the calls of the network side, failed ones included.
 */
#include "support/memory_shards.hpp"

#include <algorithm>
#include <cstring>

#include "base/error.hpp"

namespace vortan::testing {

using net::ByteReader;
using runtime::Task;

namespace {

// Hands out a stored shard without a copy of it: as a provider reads its shard from disk, a get
// costs this side no more than the serving itself holds.
class BytesReader final : public ByteReader {
 public:
  // Shares ownership, so a put that replaces the shard leaves a running read on the old bytes.
  explicit BytesReader(std::shared_ptr<const std::vector<std::uint8_t>> bytes) : bytes_(std::move(bytes)) {}
  Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    // at_ stays within the size, so the subtraction can't wrap. Ten bytes read into a buffer of
    // four come as 4, 4, 2 and then 0, the end.
    const std::size_t count = std::min(buffer.size(), bytes_->size() - at_);
    std::memcpy(buffer.data(), bytes_->data() + at_, count);
    at_ += count;
    co_return count;
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

Task<void> MemoryShards::put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, ByteReader& body) {
  ++calls_;
  std::vector<std::uint8_t> bytes(len);
  std::size_t filled = 0;
  while (filled < len) {
    // The span ends at `len`, so a longer body is not read further. A short one throws before
    // anything is stored.
    const std::size_t got = co_await body.read_some(std::span<std::uint8_t>(bytes).subspan(filled));
    if (got == 0) throw NodeError::invalid_input("The shard is shorter than declared.");
    filled += got;
  }
  // Taken after the last co_await, so the mutex isn't held while the coroutine is suspended. A
  // shard already under this key is replaced.
  std::lock_guard lock(mutex_);
  shards_[{order, slot}] = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

Task<net::ShardReply> MemoryShards::get(std::uint64_t order, std::uint32_t slot, std::uint64_t,
                                                            const std::optional<net::wire::ReadAuth>&) {
  ++calls_;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  {
    std::lock_guard lock(mutex_);
    auto found = shards_.find({order, slot});
    if (found != shards_.end()) bytes = found->second;
  }
  if (!bytes) throw NodeError::not_found("No such shard.");
  net::ShardReply reply;
  // Read before `bytes` is moved into the reader on the next step.
  reply.len = bytes->size();
  reply.body = std::make_unique<BytesReader>(std::move(bytes));
  co_return reply;
}

Task<net::SegmentReply> MemoryShards::segment(
    std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
    const std::optional<net::wire::ReadAuth>&) {
  ++calls_;
  throw NodeError::not_found("No such segment.");
  // Not reached, but it makes this function a coroutine, so the error above is thrown inside the
  // task and not by the call itself.
  co_return net::SegmentReply{};
}

Task<void> MemoryShards::receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t, const std::string&) {
  ++calls_;
  co_return;
}

std::optional<std::vector<std::uint8_t>> MemoryShards::shard(std::uint64_t order, std::uint32_t slot) const {
  std::lock_guard lock(mutex_);
  auto found = shards_.find({order, slot});
  if (found == shards_.end()) return std::nullopt;
  return *found->second;
}

}  // namespace vortan::testing
