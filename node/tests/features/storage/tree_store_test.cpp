// The tree store and the leaf source over real files in a temporary folder: roots against a plain
// reference, the split of the hashing over threads, the tree file's checks, and reads past the end.
#include "features/storage/tree_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "features/storage/leaf_source.hpp"
#include "support/merkle_reference.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/core/merkle/file_tree.hpp"
#include "vortan/core/merkle/tree_file.hpp"

namespace vortan::features::storage {
namespace {

using core::merkle::MerkleTree;

// The standard fixes the output of mt19937, so a given seed yields the same bytes on each run and
// platform, and a failing size can be replayed.
std::vector<std::uint8_t> pseudo_random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TreeStore : public ::testing::Test {
 protected:
  // Writes the bytes as the one data file of the test and returns its path. A second call within a
  // test replaces the first file, and the tree is expected beside it as 3.tree.
  std::filesystem::path shard(const std::vector<std::uint8_t>& bytes) {
    const auto path = dir / "3.shard";
    testing::write_file(path, bytes);
    return path;
  }

  // GoogleTest builds a new fixture for each test, so no shard or tree file carries over from one
  // test to the next.
  testing::TempDir dir;
};

TEST_F(TreeStore, RootsEqualThePlainReference) {
  struct Case {
    std::size_t size;
    std::uint64_t leaves;
    std::uint32_t group_height;
    std::size_t groups;
  };
  // Leaves are 32 bytes and a full group here holds 2^7 = 128 of them. Six leaves need height 3
  // (room for eight) and still form one group; 4,097 leaves fill 32 groups and leave one leaf
  // over, hence 33.
  for (const Case& c : {Case{0, 1, 0, 1}, Case{64, 2, 1, 1}, Case{192, 6, 3, 1}, Case{4096, 128, 7, 1},
                        Case{4097 * 32, 4097, 7, 33}}) {
    SCOPED_TRACE(c.size);
    const auto bytes = pseudo_random_bytes(c.size, static_cast<unsigned>(c.size));
    const auto path = shard(bytes);
    const auto tree = tree_store::build_tree(path, c.size, core::merkle::group_height_cap);
    EXPECT_EQ(tree.root(), test_support::naive_root(bytes));
    EXPECT_EQ(tree.leaves(), c.leaves);
    EXPECT_EQ(tree.group_height(), c.group_height);
    EXPECT_EQ(tree.group_roots().size(), c.groups);
  }
}

TEST_F(TreeStore, AnEmptyShardIsOneZeroLeaf) {
  // The expected value is the hash of a zero leaf, not a zero digest: the empty file still goes
  // through leaf hashing.
  const auto tree = tree_store::build_tree(shard({}), 0, core::merkle::group_height_cap);
  ASSERT_EQ(tree.group_roots().size(), 1u);
  EXPECT_EQ(tree.group_roots()[0], core::merkle::leaf_hash(core::Digest{}));
}

TEST_F(TreeStore, HashingIsSplitOnePerThousandGroupsUpToTheProcessorsAndEight) {
  // hardware_concurrency may return 0 when the count is unknown, so at least one processor is
  // assumed.
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    std::uint64_t groups;
    unsigned threads;
  };
  // The edges of the split: 1,024 groups still fit one thread and the 1,025th asks for a second.
  // 8,193 groups would ask for nine, which the cap cuts to eight. A machine with fewer processors
  // lowers the expected value further.
  for (const Case& c : {Case{1, 1}, Case{1024, 1}, Case{1025, std::min(processors, 2u)},
                        Case{8193, std::min(processors, 8u)}, Case{1u << 30, std::min(processors, 8u)}}) {
    EXPECT_EQ(core::merkle::hashing_threads(c.groups), c.threads) << c.groups;
  }
  // The second argument is an upper limit: 2^20 groups would otherwise qualify for the full count.
  EXPECT_EQ(core::merkle::hashing_threads(1u << 20, 1), 1u);
}

TEST_F(TreeStore, EveryThreadCountGivesTheSameTree) {
  // 1,025 groups of 128 leaves: two shares of 513 and 512 groups.
  const std::size_t size = 1025 * 4096 - 100;
  // Being 100 bytes short drops three whole leaves and four bytes, so the last group has 125
  // leaves and its last leaf only 28 bytes. The uneven tail is thus part of the comparison.
  const auto bytes = pseudo_random_bytes(size, 7);
  const auto path = shard(bytes);
  const auto one = tree_store::build_tree(path, size, core::merkle::group_height_cap, 1);
  for (unsigned threads : {2u, 8u}) EXPECT_EQ(tree_store::build_tree(path, size, core::merkle::group_height_cap, threads), one);
  // Equal trees could all be wrong in the same way, so the single-threaded one is also held
  // against the reference.
  EXPECT_EQ(one.root(), test_support::naive_root(bytes));
}

TEST_F(TreeStore, ASavedTreeLoadsBackOnlyWhileEveryCheckPasses) {
  const auto bytes = pseudo_random_bytes(300 * 32, 3);  // 300 leaves, h = 7, three groups
  const auto path = shard(bytes);
  const auto tree = tree_store::build_tree(path, bytes.size(), core::merkle::group_height_cap);
  tree_store::save_tree(path, tree);
  const auto tree_file = dir / "3.tree";
  ASSERT_TRUE(std::filesystem::exists(tree_file));
  const auto saved = read_all(tree_file);
  ASSERT_EQ(saved.size(), 68u + 3 * 32);
  const auto load = [&] { return tree_store::load_tree_file(path, tree.root(), 300, core::merkle::group_height_cap); };
  ASSERT_EQ(load(), tree);

  // Each change works on a fresh copy of the saved bytes, so every case differs from a valid file
  // in one respect only.
  auto with = [&](const std::function<void(std::vector<std::uint8_t>&)>& change) {
    auto bytes_of_file = saved;
    change(bytes_of_file);
    return bytes_of_file;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
  };
  // The extra 32 zero bytes keep the size at 68 plus whole roots, so only the group count can
  // expose them. Offset 68 + 40 falls inside the second group root. The natural height of 300
  // leaves is 9, as 2^9 = 512 is the first power that holds them, which makes 10 too high.
  const std::vector<Case> cases{
      {"67 bytes", std::vector<std::uint8_t>(saved.begin(), saved.begin() + 67)},
      {"not 68 plus whole roots", with([](auto& f) { f.push_back(0); })},
      {"another magic", with([](auto& f) { f[7] = '2'; })},
      {"one group root too many", with([](auto& f) { f.insert(f.end(), 32, 0); })},
      {"a group root flipped", with([](auto& f) { f[68 + 40] ^= 1; })},
      {"the header root differs", with([](auto& f) { f[36] ^= 1; })},
      {"h above the natural height", with([](auto& f) { f[8] = 10; })},
      {"another leaf count", with([](auto& f) { f[12] ^= 1; })},
      {"another source length", with([](auto& f) { f[20] ^= 1; })},
      {"another source time", with([](auto& f) { f[28] ^= 1; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(tree_file, c.file);
    EXPECT_FALSE(load());
  }
  // Loading the untouched bytes again shows that the refusals came from the changes and not from
  // rewriting the file.
  testing::write_file(tree_file, saved);
  ASSERT_TRUE(load());
  EXPECT_FALSE(tree_store::load_tree_file(path, core::Digest{}, 300, core::merkle::group_height_cap));
  // 300 and 301 leaves both make three groups, so the leaf count itself has to be compared.
  EXPECT_FALSE(tree_store::load_tree_file(path, tree.root(), 301, core::merkle::group_height_cap));

  // The same bytes written again: a new modification time makes the file stale.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
  EXPECT_FALSE(load());
}

TEST_F(TreeStore, AFailedSaveLeavesTheOldTreeFile) {
  const auto bytes = pseudo_random_bytes(1000, 5);
  const auto path = shard(bytes);
  const auto tree = tree_store::build_tree(path, bytes.size(), core::merkle::group_height_cap);
  tree_store::save_tree(path, tree);
  const auto before = read_all(dir / "3.tree");
  // A directory under this name cannot be opened as a file, which forces the save to fail before
  // the old tree is replaced.
  std::filesystem::create_directory(dir / "3.tree.part");
  EXPECT_THROW(tree_store::save_tree(path, tree), std::system_error);
  EXPECT_EQ(read_all(dir / "3.tree"), before);
}

TEST_F(TreeStore, RemovingAMissingTreeFileSucceeds) {
  const auto path = shard({1, 2, 3});
  EXPECT_NO_THROW(tree_store::remove_tree(path));
  tree_store::save_tree(path, tree_store::build_tree(path, 3, core::merkle::group_height_cap));
  tree_store::remove_tree(path);
  EXPECT_FALSE(std::filesystem::exists(dir / "3.tree"));
}

TEST_F(TreeStore, LeavesPastTheEndReadAsZero) {
  std::vector<std::uint8_t> bytes(70);
  // Values run from 1 to 70, so no real byte can be mistaken for zero padding.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  auto source = leaf_source::open(shard(bytes));
  EXPECT_EQ(source->length(), 70u);
  // The buffer starts with the wrong size and nonzero content, and is reused between cases, so
  // leftovers would show up as wrong bytes.
  std::vector<std::uint8_t> buffer(5, 9);
  struct Case {
    std::uint64_t first;
    std::uint64_t count;
    std::size_t real_bytes;  // bytes of the file at the start of the buffer
  };
  // The file has two whole leaves and six bytes. Reading two leaves from leaf 1 gives 70 - 32 = 38
  // real bytes and 26 zeros. Leaf 2^60 would start at byte 2^65, which wraps to 0 in 64 bits, so a
  // careless offset would return the start of the file.
  for (const Case& c : {Case{0, 0, 0}, Case{0, 1, 32}, Case{1, 2, 38}, Case{2, 3, 6}, Case{3, 2, 0},
                        Case{std::uint64_t{1} << 60, 1, 0}}) {
    SCOPED_TRACE(c.first);
    source->read_leaves(c.first, c.count, buffer);
    ASSERT_EQ(buffer.size(), c.count * 32);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      const std::uint8_t expected = i < c.real_bytes ? bytes[c.first * 32 + i] : 0;
      ASSERT_EQ(buffer[i], expected) << i;
    }
  }
  try {
    // 2^59 leaves of 32 bytes make 2^64, which wraps to a size of 0; the request must be refused
    // rather than answered with an empty buffer.
    source->read_leaves(0, std::uint64_t{1} << 59, buffer);
    ADD_FAILURE();
  } catch (const std::system_error& error) {
    EXPECT_STREQ(error.what(), "Too many leaves requested.");
    EXPECT_EQ(error.code(), std::errc::invalid_argument);
  }
}

TEST_F(TreeStore, AMissingDataFileIsAnInputOutputError) {
  try {
    leaf_source::open(dir / "none.shard");
    // Reached only if open returns normally; an exception of another type escapes the handler and
    // fails the test as well.
    ADD_FAILURE();
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Io);
  }
}

}  // namespace
}  // namespace vortan::features::storage
