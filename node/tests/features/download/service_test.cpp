// The owner's check of a fetched shard against the root and leaf count that its order recorded,
// made on the shard staged on disk as its pieces arrived.
#include "features/download/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "support/collecting_sink.hpp"
#include "support/merkle_reference.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::download {
namespace {

// Hands the bytes to the staged shard and waits for its last piece, in one task: each piece's
// write runs as a job of that task's executor.
void stage(StagedShard& staged, std::span<const std::uint8_t> bytes) {
  auto both = [](StagedShard& shard, std::span<const std::uint8_t> all) -> runtime::Task<void> {
    co_await test_support::deliver(shard, all);
    co_await shard.settle();
  };
  runtime::block_on(both(staged, bytes));
}

TEST(StagedShard, OnlyTheShardsSizeWithTheRecordedRootAndLeafCountPasses) {
  std::vector<std::uint8_t> bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const auto root = test_support::naive_root(bytes);
  auto other_root = root;
  other_root[31] ^= 1;
  auto flipped = bytes;
  flipped[999] ^= 1;
  auto padded = bytes;
  padded.resize(1024, 0);  // the same leaves, but longer than the shard
  const std::vector<std::uint8_t> short_one(bytes.begin(), bytes.end() - 1);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    core::Digest root;
    std::uint64_t leaves;
    bool valid;
  };
  testing::TempDir dir;
  for (const Case& c : {Case{"as recorded", bytes, root, 32, true}, Case{"another root", bytes, other_root, 32, false},
                        Case{"another leaf count", bytes, root, 33, false}, Case{"a flipped byte", flipped, root, 32, false},
                        Case{"zero padding past the shard's size", padded, root, 32, false},
                        Case{"a byte short", short_one, root, 32, false}}) {
    SCOPED_TRACE(c.name);
    const auto staged = StagedShard::create(dir / "photo.jpg", 7, bytes.size());
    // Its file has no name from the start.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    stage(*staged, c.bytes);
    EXPECT_FALSE(staged->failure());
    EXPECT_EQ(staged->matches(c.root, c.leaves), c.valid);
    if (c.valid) {
      std::vector<std::uint8_t> scratch;
      const auto source = staged->source(3);
      const auto read = source.read(0, bytes.size(), scratch);
      EXPECT_EQ(std::vector<std::uint8_t>(read.begin(), read.end()), bytes);
      const auto tail = source.read(990, 10, scratch);
      EXPECT_EQ(std::vector<std::uint8_t>(tail.begin(), tail.end()), std::vector<std::uint8_t>(bytes.begin() + 990, bytes.end()));
    }
  }
}

// Each piece is written and hashed while the next one is read into the other buffer: the pieces
// must still reach the file and the tree whole and in their order.
// More pieces than the staged shard has buffers, so that each buffer is read into again while
// other pieces are still being written and hashed.
TEST(StagedShard, AShardOfManyPiecesIsKeptInItsOrder) {
  std::vector<std::uint8_t> bytes((2 * kStagedPieces + 1) * kShardPiece + kShardPiece / 2);
  std::uint32_t state = 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  const auto root = test_support::naive_root(bytes);
  const std::uint64_t leaves = (bytes.size() + 31) / 32;
  testing::TempDir dir;
  const auto staged = StagedShard::create(dir / "film.mkv", 9, bytes.size());
  stage(*staged, bytes);
  EXPECT_FALSE(staged->failure());
  EXPECT_TRUE(staged->matches(root, leaves));
  std::vector<std::uint8_t> scratch;
  const auto read = staged->source(0).read(0, bytes.size(), scratch);
  EXPECT_TRUE(std::equal(read.begin(), read.end(), bytes.begin(), bytes.end()));
}

}  // namespace
}  // namespace vortan::features::download
