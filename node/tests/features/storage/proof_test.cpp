// Trees and proofs of stored shards over real files: the cache, the tree file after a restart,
// rebuilds after the files change, the remembered fingerprint mismatch, refused index lists, and
// random proofs checked by a plain verifier.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "features/storage/service.hpp"
#include "store/db/db.hpp"
#include "support/error_of.hpp"
#include "support/merkle_reference.hpp"
#include "support/stored_shards.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::storage {
namespace {

using test_support::error_of;

// Checks that leaf proofs of a stored shard stay right whether its tree comes from memory, from
// the tree file or from hashing the data again. The fixture stores repeatable pseudo-random data
// as order 12, slot 3, and keeps the returned shard, whose root and leaf count a separate plain
// verifier uses to judge proofs. Tests then alter the files or reopen the service, ask for proofs,
// and read captured log records to tell a load from a build.
class ShardProofs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 generator(11);
    data.resize(5000 * 32 + 17);  // 5,001 leaves: 40 groups of 128, the last one mostly zero
    for (auto& byte : data) byte = static_cast<char>(generator());
    service = open_service();
    shard = test_support::store_test_shard(*service, 12, 3, data, "0x" + std::string(40, 'b'), ShardState::Matched);
  }

  std::shared_ptr<StorageService> open_service() {
    return std::make_shared<StorageService>(pool, dir / "storage", 1 << 30, std::make_shared<runtime::SystemClock>());
  }
  // A restart: a new service over the same folder and database, with an empty cache.
  void restart() { service = open_service(); }

  LeafProof prove(std::vector<std::uint64_t> indices) {
    return runtime::block_on(service->prove_leaves(shard, std::move(indices)));
  }
  std::filesystem::path tree_file() const { return dir / "storage" / "12" / "3.tree"; }
  // Inverts the lowest bit in place, so the size stays and a second call with the same offset
  // restores the byte. A file stream needs the second seek to switch from reading to writing.
  void flip_byte(std::uint64_t offset) {
    std::fstream file(shard.path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    const char byte = static_cast<char>(file.get());
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(static_cast<char>(byte ^ 1));
  }
  // Changes only the modification time, relative to its present value, so the step does not hang
  // on how finely the file system keeps time.
  void touch() {
    std::filesystem::last_write_time(shard.path, std::filesystem::last_write_time(shard.path) + std::chrono::seconds(3));
  }
  bool verifies(const std::vector<std::uint64_t>& indices, const LeafProof& proof) const {
    return test_support::naive_verify(shard.root, shard.leaf_count, indices, proof.leaves, proof.nodes);
  }

  // Declaration order matters: pool opens its database inside dir, and reverse destruction
  // releases service and pool before the folder.
  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  std::string data;
  std::shared_ptr<StorageService> service;
  StoredShard shard;
};

TEST_F(ShardProofs, ASecondProofTouchesNoTreeFileAndLogsNothing) {
  ASSERT_TRUE(verifies({0, 5}, prove({0, 5})));
  // With the file gone, the next proof must use the tree in memory: a load is impossible, and a
  // rebuild would leave a log record and a new file.
  std::filesystem::remove(tree_file());
  logging::Capture capture;
  ASSERT_TRUE(verifies({7}, prove({7})));
  EXPECT_TRUE(capture.records().empty());
  EXPECT_FALSE(std::filesystem::exists(tree_file()));
}

TEST_F(ShardProofs, AfterARestartTheTreeFileIsLoadedWithoutHashing) {
  restart();
  logging::Capture capture;
  ASSERT_TRUE(verifies({4999, 5000}, prove({4999, 5000})));
  ASSERT_EQ(capture.find("nạp cây của mảnh từ đĩa").size(), 1u);
  EXPECT_EQ(capture.find("nạp cây của mảnh từ đĩa")[0].field("order_id"), "12");
  EXPECT_TRUE(capture.find("đã dựng cây của mảnh").empty());
}

TEST_F(ShardProofs, AMissingOrStaleTreeFileIsRebuiltAndSaved) {
  // The order counts: the first pass removes the tree file and its proof saves a new one, which
  // the second pass then makes stale.
  for (const bool touched : {false, true}) {
    SCOPED_TRACE(touched);
    restart();
    if (touched) {
      touch();
    } else {
      std::filesystem::remove(tree_file());
    }
    logging::Capture capture;
    ASSERT_TRUE(verifies({1}, prove({1})));
    const auto built = capture.find("đã dựng cây của mảnh");
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].field("bytes"), std::to_string(data.size()));
    EXPECT_TRUE(std::filesystem::exists(tree_file()));
  }
}

TEST_F(ShardProofs, AFlippedByteIsAMismatchRememberedUntilTheFileChanges) {
  restart();
  // Byte 100 lies in leaf 3 (bytes 96 to 127), yet the requests are for leaf 0: a wrong byte
  // outside the requested leaf still refuses the proof.
  flip_byte(100);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    logging::Capture capture;
    const auto error = error_of(service->prove_leaves(shard, {0}));
    EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
    EXPECT_EQ(error.text(), "The data on disk does not match its fingerprint.");
    EXPECT_EQ(capture.find("dữ liệu trên đĩa không khớp dấu vân tay").size(), 1u);
    // Only the first request hashes the file.
    EXPECT_EQ(capture.find("đã dựng cây của mảnh").size(), attempt == 0 ? 1u : 0u);
  }
  EXPECT_EQ(service->cached_trees(), 0u);

  // Restores the original byte; the new time then ends the remembered mismatch, so the file is
  // hashed once more and proofs work again.
  flip_byte(100);
  touch();
  logging::Capture capture;
  ASSERT_TRUE(verifies({0}, prove({0})));
  EXPECT_EQ(capture.find("đã dựng cây của mảnh").size(), 1u);
}

TEST_F(ShardProofs, ATruncatedFileHasTheWrongSize) {
  restart();
  // 160,016 bytes still make 5,001 leaves, so the leaf count could not reveal the loss; the exact
  // size does.
  std::filesystem::resize_file(shard.path, data.size() - 1);
  const auto error = error_of(service->prove_leaves(shard, {0}));
  EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
  EXPECT_EQ(error.text(), "The shard size on disk is wrong.");
}

TEST_F(ShardProofs, RefusedIndexListsChangeNothing) {
  struct Case {
    std::vector<std::uint64_t> indices;
    const char* text;
  };
  std::vector<std::uint64_t> too_many(kMaxProofLeaves + 1);
  for (std::size_t i = 0; i < too_many.size(); ++i) too_many[i] = i;
  // In turn: a duplicate, a descending pair, an empty list, one index past the last leaf (5000),
  // and an ascending list one over the limit.
  for (const Case& c : {Case{{5, 5}, "Invalid leaf indices."}, Case{{7, 3}, "Invalid leaf indices."},
                        Case{{}, "Invalid leaf indices."}, Case{{5001}, "Invalid leaf indices."},
                        Case{too_many, "Too many leaves requested."}}) {
    const auto error = error_of(service->prove_leaves(shard, c.indices));
    EXPECT_EQ(error.kind(), NodeError::Kind::InvalidInput);
    EXPECT_EQ(error.text(), c.text);
  }
}

TEST_F(ShardProofs, RandomIndexSetsVerifyWithAPlainVerifier) {
  std::mt19937_64 generator(29);
  for (int round = 0; round < 40; ++round) {
    std::set<std::uint64_t> picked;
    const auto count = 1 + generator() % (round < 20 ? 8 : 300);
    while (picked.size() < count) picked.insert(generator() % shard.leaf_count);
    const std::vector<std::uint64_t> indices(picked.begin(), picked.end());
    const auto proof = prove(indices);
    ASSERT_TRUE(verifies(indices, proof)) << round;
    for (std::size_t j = 0; j < indices.size(); ++j) {
      std::string expected(32, '\0');
      const auto offset = indices[j] * 32;
      // For leaf 5000, at offset 160,000, substr stops at the end of data and returns 17 bytes;
      // resize adds the 15 zeros.
      if (offset < data.size()) expected = data.substr(offset, 32), expected.resize(32, '\0');
      EXPECT_EQ(std::string(proof.leaves[j].begin(), proof.leaves[j].end()), expected);
    }
    if (!proof.nodes.empty()) {
      auto broken = proof;
      broken.nodes.back()[0] ^= 1;
      EXPECT_FALSE(verifies(indices, broken));
    }
  }
  std::vector<std::uint64_t> all(shard.leaf_count);
  for (std::uint64_t i = 0; i < all.size(); ++i) all[i] = i;
  // A run from leaf 0 of exactly the largest accepted length. The shard needs at least that many
  // leaves, or resize would append zeros and break the ascending order.
  all.resize(kMaxProofLeaves);
  EXPECT_TRUE(verifies(all, prove(all)));
}

TEST_F(ShardProofs, TheTreeCacheDropsTheLeastRecentlyUsedTreesBeyondItsLimit) {
  const std::size_t one_tree = service->cached_tree_bytes();
  ASSERT_GT(one_tree, 0u);
  // Shares the folder and database, so it can load the fixture's tree 12/3 from disk; its limit
  // has room for two trees but not three.
  auto small = std::make_shared<StorageService>(pool, dir / "storage", 1 << 30, std::make_shared<runtime::SystemClock>(),
                                                one_tree * 2 + one_tree / 2);
  std::vector<StoredShard> shards{shard};
  for (std::uint32_t order = 13; order <= 15; ++order) {
    shards.push_back(test_support::store_test_shard(*small, order, 0, data, "0x" + std::string(40, 'b'),
                                                    ShardState::Matched));
  }
  // Three trees of one size fit two and a half times that size: the oldest went first.
  EXPECT_EQ(small->cached_trees(), 2u);
  EXPECT_LE(small->cached_tree_bytes(), one_tree * 2 + one_tree / 2);
  logging::Capture capture;
  runtime::block_on(small->prove_leaves(shards[3], {0}));  // cached
  runtime::block_on(small->prove_leaves(shards[0], {0}));  // never cached here: loaded, drops 14/0
  runtime::block_on(small->prove_leaves(shards[3], {1}));  // still cached
  runtime::block_on(small->prove_leaves(shards[2], {0}));  // dropped before: loaded again
  // The cache starts with 14/0 and 15/0. Loading 12/3 drops 14/0; after 15/0 is used again,
  // loading 14/0 drops 12/3. Both loads find tree files saved when the shards were stored, so
  // nothing is hashed.
  EXPECT_EQ(capture.find("nạp cây của mảnh từ đĩa").size(), 2u);
  EXPECT_TRUE(capture.find("đã dựng cây của mảnh").empty());
  EXPECT_EQ(small->cached_trees(), 2u);
}

}  // namespace
}  // namespace vortan::features::storage
