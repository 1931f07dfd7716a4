/*
 * Pins the byte layout of a saved tree file and checks that it loads only while it fits the data
 * file beside it. The fixture writes the data file first, then builds and saves its tree, because
 * the saved file records the data file's length and modification time. The tests then change the
 * tree file, the data file or the expected values and load again; a refusal is an empty optional,
 * not an exception.
 */
#include "vortan/core/merkle/tree_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "bytes.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::core::merkle {
namespace {

using test::pattern;

using testing::TempDir;
using testing::write_file;

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the lowest byte first: 8 at offset 8 becomes 8, 0, 0, 0. The four bytes must already
// exist, as nothing here grows the vector.
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(TreeFile, Layout) {
  const auto one = MerkleTree::build(pattern(20));
  const auto bytes = tree_file_bytes(one, 20, 0x0102030405060708);
  // The header takes 68 bytes: 8 of magic, 4 of height, 8 each for leaf count, source length and
  // source time, and 32 of root. One group root of 32 bytes brings it to 100.
  ASSERT_EQ(bytes.size(), 100u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "VORTANT1");
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 36),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0,
                                       8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_TRUE(std::equal(one.root().begin(), one.root().end(), bytes.begin() + 36));
  // With a single group its root is also the tree's root, so the same digest stands at 36 and at
  // 68.
  EXPECT_TRUE(std::equal(one.root().begin(), one.root().end(), bytes.begin() + 68));

  const auto mebibyte = MerkleTree::build(pattern(1 << 20));
  EXPECT_EQ(mebibyte.leaves(), 32768u);
  EXPECT_EQ(mebibyte.group_roots().size(), 256u);
  // 2^20 bytes are 32768 leaves, in groups of 128 that is 256 roots, and 256 * 32 = 8192 bytes
  // after the header.
  EXPECT_EQ(tree_file_bytes(mebibyte, 1 << 20, 0).size(), 68u + 8192);
}

class TreeFileLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // 3195 bytes round up to 100 leaves, the last holding 27 bytes of data.
    data_ = pattern(100 * 32 - 5);
    write_file(shard_path(), data_);
    tree_ = MerkleTree::build(data_);
    save_tree_file(shard_path(), tree_path(), tree_);
  }
  std::filesystem::path shard_path() const { return dir_ / "7.shard"; }
  std::filesystem::path tree_path() const { return dir_ / "7.tree"; }
  std::optional<MerkleTree> load() const { return load_tree_file(shard_path(), tree_path(), tree_.root(), 100, 7); }

  TempDir dir_;
  std::vector<std::uint8_t> data_;
  MerkleTree tree_ = MerkleTree::build({});
};

TEST_F(TreeFileLoad, ASavedTreeLoadsBack) {
  EXPECT_FALSE(std::filesystem::exists(dir_ / "7.tree.part"));
  EXPECT_EQ(tree_.group_height(), 7u);  // ceil(log2 100) = 7
  const auto loaded = load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, tree_);
}

TEST_F(TreeFileLoad, EachCheckRefusesItsOwnCraftedFile) {
  const auto good = read_file(tree_path());
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> craft;
  };
  // Each edit starts from a fresh copy of the good file. The offsets are those of the layout:
  // height at 8, leaf count at 12, source length at 20, time at 28, root at 36, group roots from
  // 68. Clearing byte 20 turns the length 3195 (0x0C7B) into 3072, which is 96 leaves instead of
  // 100.
  const Case cases[] = {
      {"cut by one byte", [](auto& b) { b.pop_back(); }},
      {"67 bytes", [](auto& b) { b.resize(67); }},
      {"another magic", [](auto& b) { b[7] = '2'; }},
      {"h above the natural height", [](auto& b) { put_u32(b, 8, 8); }},
      {"h not 0 below two leaves", [](auto& b) {
         // The stored count of 100 fits in byte 12 alone, so this makes it one leaf, whose natural
         // height is 0.
         put_u32(b, 8, 1);
         b[12] = 1;
       }},
      {"one group root too many", [](auto& b) { b.insert(b.end(), 32, 0); }},
      {"a flipped bit in the group root", [](auto& b) { b[70] ^= 0x10; }},
      {"a flipped bit in the stored root", [](auto& b) { b[40] ^= 0x01; }},
      {"stored source length of another leaf count", [](auto& b) { b[20] = 0; }},
      {"stored source time differs", [](auto& b) { b[28] ^= 1; }},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.craft(bytes);
    write_file(tree_path(), bytes);
    EXPECT_FALSE(load().has_value()) << c.name;
  }

  // A sound file of the same tree at h = 6 is still not the tree that cap 7 keeps.
  std::vector<Digest> roots;
  // Two groups of 64 positions cover the 100 leaves; the second has 36 of them and zero fill. The
  // height only decides which level is stored, so the root stays the same.
  for (std::uint64_t g = 0; g < 2; ++g) roots.push_back(subtree_root(leaves_in_range(data_, g * 64, 64), 6));
  const auto lower = MerkleTree::from_group_roots(100, 6, roots);
  ASSERT_TRUE(lower.has_value());
  ASSERT_EQ(lower->root(), tree_.root());
  // The real stamp goes into the crafted file so that the height is the one thing left to refuse.
  const auto stamp = file_stamp(shard_path());
  write_file(tree_path(), tree_file_bytes(*lower, stamp.length, stamp.time_ns));
  EXPECT_FALSE(load().has_value()) << "h = 6";

  // With the good file back in place, each refusal below comes from the arguments alone.
  write_file(tree_path(), good);
  ASSERT_TRUE(load().has_value());

  EXPECT_FALSE(load_tree_file(shard_path(), tree_path(), Digest{}, 100, 7).has_value()) << "another root";
  EXPECT_FALSE(load_tree_file(shard_path(), tree_path(), tree_.root(), 101, 7).has_value()) << "another count";
  EXPECT_FALSE(load_tree_file(shard_path(), tree_path(), tree_.root(), 100, 6).has_value()) << "another cap";
  EXPECT_FALSE(load_tree_file(shard_path(), dir_ / "missing.tree", tree_.root(), 100, 7).has_value());
  EXPECT_FALSE(load_tree_file(dir_ / "missing.shard", tree_path(), tree_.root(), 100, 7).has_value());
}

TEST_F(TreeFileLoad, TouchingTheDataFileInvalidatesItsTree) {
  const auto before = std::filesystem::last_write_time(shard_path());
  // This relies on a file system that keeps times to the nanosecond; a coarser one would lose the
  // change.
  std::filesystem::last_write_time(shard_path(), before + std::chrono::nanoseconds(1));
  EXPECT_FALSE(load().has_value());

  std::filesystem::last_write_time(shard_path(), before);
  EXPECT_TRUE(load().has_value());
  std::filesystem::resize_file(shard_path(), data_.size() + 1);
  // Resizing changes the time, so it is set back afterwards. 3196 bytes are still 100 leaves,
  // which leaves the stored length as the only difference.
  std::filesystem::last_write_time(shard_path(), before);
  EXPECT_FALSE(load().has_value());
}

TEST_F(TreeFileLoad, ASavedTreeReplacesTheOldOne) {
  const auto other = MerkleTree::build(pattern(64));
  save_tree_file(shard_path(), tree_path(), other);
  EXPECT_FALSE(load().has_value());
  const auto stamp = file_stamp(shard_path());
  EXPECT_EQ(read_file(tree_path()), tree_file_bytes(other, stamp.length, stamp.time_ns));
}

}  // namespace
}  // namespace vortan::core::merkle
