// The shard sender over real peer endpoints on 127.0.0.1: a file of exactly `len` bytes, a longer
// one cut at `len`, a shorter one refused after what it had, an empty put, a provider's refusal
// returned as its answer, an endpoint text that is no address failing before the file is opened,
// and a shard written around the page cache, as the preparation writes it, read around it too.
#include "features/orders/adapters/peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/wake_signal.hpp"
#include "net/endpoint_addr.hpp"
#include "net/node_key.hpp"
#include "net/quic/peer_net.hpp"
#include "support/error_of.hpp"
#include "support/memory_shards.hpp"
#include "support/page_cache.hpp"
#include "support/peer_exchanges.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::orders {
namespace {

// Stores what it is given, except for slot 9, which it refuses as a wrong fingerprint; slot 20,
// which it refuses without reading a byte once the test lets it, as a provider whose mirror has not
// seen the order after its wait; and
// slot 21, which it reads whole and then refuses, as a provider whose chain endpoint refuses its
// match.
class PickyShards final : public net::ShardHandler {
 public:
  runtime::Task<void> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, net::ByteReader& body) override {
    if (slot == 9) throw NodeError::coded("The shard does not match its fingerprint.", ErrorCode::RootMismatch);
    if (slot == 20) {
      co_await refuse.wait();
      throw NodeError::coded("This order is not in the node's mirror of the market yet.", ErrorCode::NotReady);
    }
    if (slot == 21) {
      std::vector<std::uint8_t> buffer(1 << 16);
      std::uint64_t got = 0;
      while (got < len) {
        const std::size_t n = co_await body.read_some(buffer);
        if (n == 0) break;
        got += n;
      }
      throw NodeError::chain("connection refused", ChainFailure{ChainFailure::Reason::Unreachable});
    }
    co_await memory.put(order, slot, len, body);
  }
  runtime::Task<net::ShardReply> get(std::uint64_t order, std::uint32_t slot, std::uint64_t leaf,
                                     const std::optional<net::wire::ReadAuth>& auth) override {
    return memory.get(order, slot, leaf, auth);
  }
  runtime::Task<net::SegmentReply> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                           std::uint32_t count, const std::optional<net::wire::ReadAuth>& auth) override {
    return memory.segment(order, slot, start, count, auth);
  }
  runtime::Task<void> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step, std::uint64_t points,
                              const std::string& signature) override {
    return memory.receipt(owner, period, step, points, signature);
  }

  testing::MemoryShards memory;
  runtime::WakeSignal refuse;  // lets a put of slot 20 refuse
};

class ShardSenderLoopback : public ::testing::Test {
 protected:
  std::shared_ptr<net::quic::PeerNet> start_endpoint(std::shared_ptr<net::ShardHandler> handler) {
    return runtime_.block_on(net::quic::start(std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(),
                                              std::move(handler)));
  }

  std::filesystem::path shard_file(const std::string& name, std::size_t size) {
    const auto path = dir / name;
    const auto bytes = testing::random_bytes(size, size);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  runtime::Runtime runtime_{4};
  testing::TempDir dir;
  std::shared_ptr<PickyShards> handler = std::make_shared<PickyShards>();
  std::shared_ptr<net::quic::PeerNet> provider = start_endpoint(handler);
  std::shared_ptr<const ShardSender> sender = make_shard_sender(start_endpoint(nullptr));
  std::string endpoint = net::endpoint_addr_json(testing::loopback_addr(*provider));
};

TEST_F(ShardSenderLoopback, TheFileIsSentUpToItsDeclaredLength) {
  struct Case {
    std::uint32_t slot;
    std::size_t file_bytes;
    std::uint64_t len;
  };
  for (const auto& c : std::vector<Case>{{0, 100'000, 100'000}, {1, 20'000, 8'193}, {2, 0, 0}}) {
    const auto path = shard_file("shard-" + std::to_string(c.slot), c.file_bytes);
    SendProgress progress;
    const auto response = runtime_.block_on(sender->send_shard(endpoint, 12, c.slot, path, c.len, progress));
    EXPECT_TRUE(response.ok) << c.slot;
    EXPECT_EQ(progress.sent, c.len) << "every byte counted, none beyond the declared length";
    EXPECT_TRUE(progress.finished) << c.slot;
    auto expected = testing::random_bytes(c.file_bytes, c.file_bytes);
    expected.resize(c.len);
    EXPECT_EQ(handler->memory.shard(12, c.slot), expected) << c.slot;
  }
}

TEST_F(ShardSenderLoopback, AShortFileARefusalAndABadEndpoint) {
  const auto short_file = shard_file("short", 4'999);
  SendProgress short_progress;
  const auto shorter = test_support::error_of(sender->send_shard(endpoint, 12, 3, short_file, 5'000, short_progress));
  EXPECT_EQ(shorter.display(), "storage: The shard is shorter than declared.");
  EXPECT_FALSE(short_progress.finished) << "a shard that ended early never counts as all sent";

  SendProgress progress;
  const auto refused = runtime_.block_on(sender->send_shard(endpoint, 12, 9, shard_file("refused", 64), 64, progress));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.err, "ROOT_MISMATCH");

  const auto bad = test_support::error_of(sender->send_shard("not an address", 12, 4, dir / "missing", 64, progress));
  EXPECT_EQ(bad.kind(), NodeError::Kind::Network);
  const auto missing = test_support::error_of(sender->send_shard(endpoint, 12, 4, dir / "missing", 64, progress));
  EXPECT_EQ(missing.kind(), NodeError::Kind::Io);
  EXPECT_EQ(handler->memory.shard(12, 3), std::nullopt);
}

// A send is finished once the provider holds every byte, not once bytes are queued here: a
// provider that waits before it refuses a 10 MiB shard unread holds no byte beyond its
// flow-control window, and this side queues no more than that window lets through; one that read
// the shard whole holds it, whatever its answer.
TEST_F(ShardSenderLoopback, ASendIsFinishedOnlyOnceTheProviderHoldsEveryByte) {
  constexpr std::size_t kLarge = 10 << 20;
  SendProgress unread;
  auto refused = runtime::spawn_job(runtime_.executor(),
                                    sender->send_shard(endpoint, 14, 20, shard_file("unread", kLarge), kLarge, unread));
  // Within the connection's first flow-control window, which the provider credits unread.
  constexpr std::size_t kWithinFirstWindow = 1 << 20;
  ASSERT_TRUE(testing::eventually([&] { return unread.sent.load() >= kWithinFirstWindow; }, std::chrono::seconds(60)));
  EXPECT_FALSE(unread.finished) << "bytes queued, most of the shard never taken";
  handler->refuse.notify();
  const auto answer = runtime_.block_on(refused.join());
  EXPECT_EQ(answer.err, "NOT_READY");
  EXPECT_FALSE(unread.finished);

  for (const std::size_t len : {std::size_t{kLarge}, std::size_t{300'000}}) {
    SendProgress progress;
    const auto path = shard_file("held-" + std::to_string(len), len);
    const auto chain_busy = runtime_.block_on(sender->send_shard(endpoint, 14, 21, path, len, progress));
    EXPECT_EQ(chain_busy.err, "CHAIN") << len;
    EXPECT_TRUE(progress.finished) << len;
  }
}

TEST_F(ShardSenderLoopback, AShardWrittenAroundThePageCacheIsSentWithoutFillingIt) {
  constexpr std::size_t kSize = (3 << 20) + 1'000;  // the unaligned tail goes through the cache
  const auto path = dir / "direct";
  const auto bytes = testing::random_bytes(kSize, 7);
  {
    const files::AlignedBytes source = files::aligned_bytes(kSize);
    std::copy(bytes.begin(), bytes.end(), source.get());
    const files::DirectOutput out(path, [](int code, const std::string& what) {
      return NodeError::io(std::error_code(code, std::generic_category()), what);
    });
    out.write_at(0, std::span<const std::uint8_t>(source.get(), kSize));
    out.sync();
  }
  if (!testing::writes_around_the_cache(dir.path())) GTEST_SKIP() << "the test folder's file system keeps files in memory";
  SendProgress progress;
  const auto response = runtime_.block_on(sender->send_shard(endpoint, 13, 0, path, kSize, progress));
  ASSERT_TRUE(response.ok);
  EXPECT_EQ(handler->memory.shard(13, 0), bytes);
  EXPECT_LE(testing::cached_pages(path), 1U) << "the aligned pieces came around the cache";
}

}  // namespace
}  // namespace vortan::features::orders
