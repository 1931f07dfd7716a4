#include "vortan/core/merkle/stream_tree.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "bytes.hpp"

namespace vortan::core::merkle {
namespace {

using test::pattern;

// Fed in pieces of every awkward size, the tree is the one of all the bytes at once: sizes around
// a leaf, a group (4 KiB) and a run of groups, pieces that split leaves and groups.
TEST(StreamTree, PiecesOfAnySizeGiveTheTreeOfTheWhole) {
  struct Case {
    std::size_t length;
    std::size_t piece;
  };
  const Case cases[] = {{0, 1},         {1, 1},          {31, 7},         {32, 32},       {33, 5},
                        {4095, 4096},   {4096, 100},     {4097, 4096},    {8192, 8191},   {64 * 4096, 3},
                        {65 * 4096 + 17, 1 << 20}, {(1 << 20) + 5, 65536}, {3 * (1 << 20), 1 << 20}};
  for (const auto& c : cases) {
    const auto data = pattern(c.length);
    StreamTree stream(c.length, group_height_cap);
    for (std::size_t at = 0; at < data.size(); at += c.piece) {
      stream.feed(ByteSlice(data).subspan(at, std::min(c.piece, data.size() - at)));
    }
    EXPECT_EQ(stream.fed(), c.length);
    EXPECT_EQ(stream.finish(), MerkleTree::build(data)) << c.length << " in pieces of " << c.piece;
  }
}

// Pieces whose whole groups are hashed apart, the last piece first as another thread might finish
// it, then fed in order, mixed with pieces fed plainly: the same tree as the bytes at once.
TEST(StreamTree, PiecesHashedApartGiveTheTreeOfTheWhole) {
  struct Case {
    std::size_t length;
    std::size_t piece;
  };
  const Case cases[] = {{0, 1},        {33, 5},          {4095, 4096},  {4097, 4096},           {8192, 8191},
                        {64 * 4096, 5000}, {65 * 4096 + 17, 1 << 20}, {(1 << 20) + 5, 65536}, {3 * (1 << 20) + 1, 1 << 20}};
  for (const auto& c : cases) {
    const auto data = pattern(c.length, 9);
    StreamTree stream(c.length, group_height_cap);
    std::vector<HashedGroups> hashed;
    for (std::size_t at = 0; at < data.size(); at += c.piece) {
      hashed.push_back({});
    }
    for (std::size_t i = hashed.size(); i-- > 0;) {
      const std::size_t at = i * c.piece;
      hashed[i] = hash_whole_groups(at, ByteSlice(data).subspan(at, std::min(c.piece, data.size() - at)),
                                    stream.height());
    }
    for (std::size_t i = 0; i < hashed.size(); ++i) {
      const std::size_t at = i * c.piece;
      const auto piece = ByteSlice(data).subspan(at, std::min(c.piece, data.size() - at));
      if (i % 3 == 2) {
        stream.feed(piece);
      } else {
        stream.feed_hashed(piece, hashed[i]);
      }
    }
    EXPECT_EQ(stream.fed(), c.length);
    EXPECT_EQ(stream.finish(), MerkleTree::build(data)) << c.length << " in pieces of " << c.piece;
  }
}

// Roots hashed for another place in the data, or for other bytes, are refused before any is taken.
TEST(StreamTree, RefusesGroupsHashedForAnotherPiece) {
  const auto data = pattern(5 * 4096, 2);
  StreamTree stream(data.size(), group_height_cap);
  const auto second = hash_whole_groups(8192, ByteSlice(data).subspan(8192, 8192), stream.height());
  EXPECT_THROW(stream.feed_hashed(ByteSlice(data).first(8192), second), std::logic_error);
  const auto first = hash_whole_groups(0, ByteSlice(data).first(8192), stream.height());
  EXPECT_THROW(stream.feed_hashed(ByteSlice(data).first(4096), first), std::logic_error);
  EXPECT_EQ(stream.fed(), 0u);
  stream.feed_hashed(ByteSlice(data).first(8192), first);
  stream.feed_hashed(ByteSlice(data).subspan(8192, 8192), second);
  stream.feed(ByteSlice(data).subspan(16384));
  EXPECT_EQ(stream.finish(), MerkleTree::build(data));
}

TEST(StreamTree, RefusesBytesBeyondOrShortOfItsLength) {
  const auto data = pattern(100);
  StreamTree over(99, group_height_cap);
  EXPECT_THROW(over.feed(data), std::length_error);
  StreamTree short_of(100, group_height_cap);
  short_of.feed(ByteSlice(data).first(99));
  EXPECT_THROW(short_of.finish(), std::length_error);
}

}  // namespace
}  // namespace vortan::core::merkle
