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
