/*
 * Checks that working from a file gives the same results as working from memory. The same
 * pseudo-random bytes go to a file and to a buffer, and leaves, trees, group roots and proofs from
 * both must be equal. The tests also cover files that are missing or shrink, and the number of
 * hashing threads.
 */
#include "vortan/core/merkle/file_tree.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "bytes.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::core::merkle {
namespace {

using test::pattern;

using testing::TempDir;
using testing::write_file;

TEST(FileLeafSource, ReadsByPositionAndZeroFillsPastTheEnd) {
  TempDir dir;
  const auto data = pattern(100);
  write_file(dir / "shard", data);
  FileLeafSource source(dir / "shard");
  EXPECT_EQ(source.length(), 100u);
  BufferLeafSource memory(data);

  struct Case {
    std::uint64_t first, count;
  };
  // The 100 bytes fill leaves 0 to 2 and put 4 bytes into leaf 3, whose other 28 must read as
  // zero. Leaves from 4 on lie wholly past the end. UINT64_MAX / 2 times 32 does not fit in 64
  // bits, so a byte offset computed carelessly would wrap back into the file.
  const Case cases[] = {{0, 0}, {0, 1}, {1, 3}, {3, 1}, {4, 2}, {1000, 2}, {UINT64_MAX / 2, 1}, {0, 9}};
  for (const auto& c : cases) {
    // Starts with stale bytes of the wrong size, so the read has to resize the buffer and
    // overwrite what it held.
    std::vector<std::uint8_t> from_file(7, 0xee);
    std::vector<std::uint8_t> from_memory;
    source.read_leaves(c.first, c.count, from_file);
    memory.read_leaves(c.first, c.count, from_memory);
    EXPECT_EQ(from_file.size(), c.count * 32) << c.first;
    EXPECT_EQ(from_file, from_memory) << c.first << " " << c.count;
  }
}

TEST(FileLeafSource, Failures) {
  TempDir dir;
  EXPECT_THROW(FileLeafSource(dir / "missing"), std::system_error);

  write_file(dir / "shard", pattern(4096));
  FileLeafSource source(dir / "shard");
  std::vector<std::uint8_t> buffer;
  try {
    // 2^59 leaves of 32 bytes are 2^64 bytes, which would wrap to 0 in 64 bits.
    source.read_leaves(0, std::uint64_t{1} << 59, buffer);
    ADD_FAILURE() << "expected a refusal";
  } catch (const FileError& error) {
    EXPECT_EQ(error.code(), std::errc::invalid_argument);
    EXPECT_STREQ(error.what(), "Too many leaves requested.");
  }

  // The file shrinks after the source learned its length.
  std::filesystem::resize_file(dir / "shard", 1000);
  // 31 leaves need 992 of the 1000 bytes left. The 64 below need 2048, inside the 4096 the source
  // remembers, so the missing bytes are an error and are not filled with zeros.
  EXPECT_NO_THROW(source.read_leaves(0, 31, buffer));
  EXPECT_THROW(source.read_leaves(0, 64, buffer), FileError);
}

TEST(FileTree, GroupRootsAndThreadedBuildsEqualTheTreeInMemory) {
  TempDir dir;
  // 1025 groups of 128 leaves and a partial one: two threads where there are two processors.
  for (std::uint64_t size : {0u, 64u, 192u, 1025u * 4096 + 100}) {
    const auto data = pattern(size, size);
    const auto path = dir / ("shard-" + std::to_string(size));
    write_file(path, data);
    const auto tree = MerkleTree::build(data);
    EXPECT_EQ(build_file_tree(path, size, group_height_cap, 1), tree) << size;
    EXPECT_EQ(build_file_tree(path, size, group_height_cap), tree) << size;

    const auto& roots = tree.group_roots();
    // With no group or just one, middle is 0 and the first range is empty, which must work too.
    const std::uint64_t middle = roots.size() / 2;
    auto first = file_group_roots(path, 0, middle, tree.group_height());
    const auto second = file_group_roots(path, middle, roots.size(), tree.group_height());
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, roots) << size;
  }
  EXPECT_THROW(build_file_tree(dir / "missing", 100, group_height_cap), std::system_error);
}

TEST(FileTree, HashingThreadCounts) {
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    std::uint64_t groups;
    unsigned threads;
  };
  // 1024 groups still take one thread and 1025 take two. 8193 is one more than 8 times 1024, yet
  // eight is the most expected, and fewer where there are fewer processors.
  const Case cases[] = {
      {1, 1}, {1024, 1}, {1025, std::min(processors, 2u)}, {8193, std::min(processors, 8u)}, {1u << 30, std::min(processors, 8u)},
  };
  for (const auto& c : cases) EXPECT_EQ(hashing_threads(c.groups), c.threads) << c.groups;
  EXPECT_EQ(hashing_threads(8193, 1), 1u);
}

TEST(FileTree, ProofsFromAFileEqualProofsFromMemory) {
  TempDir dir;
  std::mt19937_64 rng(9);
  for (int round = 0; round < 10; ++round) {
    const std::uint64_t size = 1 + rng() % 300000;
    const auto data = pattern(size, rng());
    write_file(dir / "shard", data);
    const auto tree = MerkleTree::build(data);
    std::vector<std::uint64_t> indices;
    for (std::uint64_t i = 0; i < tree.leaves(); ++i) {
      // Picks about one leaf in 97, in rising order and without repeats.
      if (rng() % 97 == 0) indices.push_back(i);
    }
    // A small file may have none picked; its last leaf, often a partial one, is then proved alone.
    if (indices.empty()) indices.push_back(tree.leaves() - 1);
    FileLeafSource from_file(dir / "shard");
    BufferLeafSource from_memory(data);
    const auto file_proof = tree.multiproof(from_file, indices);
    ASSERT_TRUE(file_proof.has_value());
    EXPECT_EQ(file_proof, tree.multiproof(from_memory, indices));
    EXPECT_TRUE(verify_multiproof(tree.root(), tree.leaves(), indices, file_proof->leaves, file_proof->nodes));
  }
}

}  // namespace
}  // namespace vortan::core::merkle
