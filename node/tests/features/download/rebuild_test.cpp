// The rebuild job over shards of a real preparation: any k of them give the file back (the zeros
// that fill the last data shard dropped), whatever the column width meets; the header decides the
// stream's end, a wrong key fails at its commitment and a changed byte at its chunk's tag, and a
// layout too short for the header's length is refused before anything is written.
#include "features/download/rebuild.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>

#include "base/error.hpp"
#include "support/peer_exchanges.hpp"
#include "support/prepared_order.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::download {
namespace {

struct Rebuilt {
  std::uint64_t length = 0;
  std::vector<std::uint8_t> plaintext;
  std::size_t writes = 0;
};

Rebuilt rebuild(const test_support::PreparedOrder& order, const std::vector<std::uint32_t>& indices,
                std::array<std::uint8_t, 32> key, codec::stream::Layout layout) {
  std::vector<ShardSource> sources;
  for (std::uint32_t index : indices) sources.push_back(memory_shard(index, order.shards.at(index)));
  Rebuilt rebuilt;
  std::mutex mutex;  // the sink is called from the rebuild's threads
  const PlaintextSink sink = [&](std::uint64_t offset, core::ByteSlice bytes) {
    std::lock_guard lock(mutex);
    if (rebuilt.plaintext.size() < offset + bytes.size()) rebuilt.plaintext.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), rebuilt.plaintext.begin() + static_cast<std::ptrdiff_t>(offset));
    ++rebuilt.writes;
  };
  rebuilt.length = rebuild_job(layout, sources, key, sink);
  return rebuilt;
}

std::optional<NodeError> rebuild_error(const test_support::PreparedOrder& order, const std::vector<std::uint32_t>& indices,
                                       std::array<std::uint8_t, 32> key, codec::stream::Layout layout) {
  try {
    rebuild(order, indices, key, layout);
  } catch (const NodeError& error) {
    return error;
  }
  return std::nullopt;
}

TEST(RebuildJob, AnyKShardsGiveTheFileBack) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint32_t k;
    std::vector<std::uint32_t> indices;
  };
  // 3 MiB + 5 over k = 2: shards of 1.5 MiB, two columns, chunks across the shards' boundary.
  const Case cases[] = {
      {"empty file, data shard", 0, 1, {0}},
      {"empty file, recovery shard", 0, 1, {2}},
      {"small, data shards", 1000, 3, {0, 1, 2}},
      {"small, mixed and out of order", 1000, 3, {5, 0, 8}},
      {"two columns, recovery only", 3 * (1 << 20) + 5, 2, {4, 5}},
      {"two columns, mixed", 3 * (1 << 20) + 5, 2, {3, 0}},
      {"chunk spans shards", 2 * (1 << 20) + 77, 4, {11, 1, 6, 3}},
  };
  testing::TempDir dir;
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plaintext = testing::random_bytes(c.size, static_cast<std::uint32_t>(++seed));
    const auto order = test_support::prepare_order(dir / std::to_string(seed), "file.bin", plaintext, c.k);
    auto layout = order.prepared.layout;
    layout.data_len = std::uint64_t{layout.k} * layout.shard_bytes;
    const auto rebuilt = rebuild(order, c.indices, order.prepared.file_key, layout);
    EXPECT_EQ(rebuilt.length, c.size);
    EXPECT_EQ(rebuilt.plaintext, plaintext);
    EXPECT_EQ(rebuilt.writes, codec::stream::chunk_count(c.size));
  }
}

TEST(RebuildJob, RefusalsNameTheirCause) {
  testing::TempDir dir;
  const auto order = test_support::prepare_order(dir.path(), "file.bin", testing::random_bytes(5000, 9), 2);
  auto layout = order.prepared.layout;
  layout.data_len = 2 * layout.shard_bytes;
  auto wrong_key = order.prepared.file_key;
  wrong_key[0] ^= 1;
  auto tampered = order;
  tampered.shards[1][100] ^= 1;  // inside the only chunk, past the header
  auto short_layout = layout;
  short_layout.k = 1;  // one shard's bytes cannot hold the stream the header announces

  const auto commitment = rebuild_error(order, {0, 1}, wrong_key, layout);
  ASSERT_TRUE(commitment && commitment->codec_error());
  EXPECT_EQ(commitment->codec_error()->kind(), codec::Error::Kind::KeyCommitmentMismatch);

  const auto tag = rebuild_error(tampered, {0, 1}, order.prepared.file_key, layout);
  ASSERT_TRUE(tag);
  // The flipped byte sits in shard 1 at 100: in the chunk when shard 0 is shorter than the stream.
  ASSERT_TRUE(tag->codec_error()) << tag->display();
  EXPECT_EQ(tag->codec_error()->kind(), codec::Error::Kind::DecryptFailed);

  const auto shorter = rebuild_error(order, {0}, order.prepared.file_key, short_layout);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->kind(), NodeError::Kind::Storage);
  EXPECT_EQ(shorter->text(), "The encrypted file is shorter than its header.");

  const auto too_few = rebuild_error(order, {4}, order.prepared.file_key, layout);
  ASSERT_TRUE(too_few && too_few->codec_error());
  EXPECT_EQ(too_few->codec_error()->kind(), codec::Error::Kind::NotEnoughShards);
}

}  // namespace
}  // namespace vortan::features::download
