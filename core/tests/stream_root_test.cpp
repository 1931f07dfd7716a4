/*
 * Checks that a root computed from bytes arriving in order equals the root of the tree built from
 * the whole buffer at once. The total length is given to the constructor, pieces go in through add
 * or add_hashed, and root yields a value once the last byte is in. The final test covers the
 * limits: a missing byte means no root, and a refused piece leaves the state as it was.
 */
#include "vortan/core/merkle/stream_root.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace vortan::core::merkle {
namespace {

using test::pattern;

// Lengths around the group (4 KiB) and its powers of two, fed in pieces that do and do not line up
// with the groups: the root and leaf count are the built tree's every time.
TEST(StreamingRoot, GivesTheBuiltTreesRootWhateverThePieces) {
  const std::uint64_t lengths[] = {0, 1, 31, 32, 33, 4095, 4096, 4097, 8192, 3 * 4096 + 5, 64 * 4096, 65 * 4096 - 1,
                                   128 * 4096, 300'001};
  const std::size_t pieces[] = {1, 7, 4096, 5000, 1 << 20};
  for (const auto length : lengths) {
    const auto data = pattern(static_cast<std::size_t>(length), 3);
    const auto tree = MerkleTree::build(data);
    for (const auto piece : pieces) {
      // One-byte pieces are skipped for the long inputs, where 128 * 4096 bytes would take 524,288
      // add calls; the lengths up to 8192 still cross group boundaries byte by byte.
      if (piece == 1 && length > 10'000) continue;
      SCOPED_TRACE(testing::Message() << "length " << length << ", pieces of " << piece);
      StreamingRoot streaming(length);
      for (std::uint64_t at = 0; at < length; at += piece) {
        // The min cuts the last piece: 4097 bytes in pieces of 4096 go in as 4096 and 1. Length 0
        // never enters the loop, so its root must be there without any add.
        ASSERT_TRUE(streaming.add(ByteSlice(data).subspan(at, std::min<std::uint64_t>(piece, length - at))));
      }
      ASSERT_TRUE(streaming.root());
      EXPECT_EQ(*streaming.root(), tree.root());
      EXPECT_EQ(streaming.leaves(), tree.leaves());
    }
  }
}

// The same with the pieces' whole groups hashed apart before they are added.
TEST(StreamingRoot, GivesTheBuiltTreesRootWithThePiecesHashedApart) {
  const std::uint64_t lengths[] = {0, 33, 4097, 3 * 4096 + 5, 65 * 4096 - 1, 128 * 4096, 300'001};
  const std::size_t pieces[] = {7, 5000, 1 << 20};
  for (const auto length : lengths) {
    const auto data = pattern(static_cast<std::size_t>(length), 4);
    for (const auto piece : pieces) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", pieces of " << piece);
      StreamingRoot streaming(length);
      for (std::uint64_t at = 0; at < length; at += piece) {
        const auto bytes = ByteSlice(data).subspan(at, std::min<std::uint64_t>(piece, length - at));
        // Groups lie at fixed offsets in the data, so the hashing needs the piece's own offset as
        // well as its bytes. With pieces of 5000 the first covers group 0 whole, while the second,
        // bytes 5000 to 9999, covers none.
        ASSERT_TRUE(streaming.add_hashed(bytes, hash_whole_groups(at, bytes, streaming.height())));
      }
      ASSERT_TRUE(streaming.root());
      EXPECT_EQ(*streaming.root(), MerkleTree::build(data).root());
    }
  }
}

TEST(StreamingRoot, NoRootBeforeTheLastByteAndNoByteBeyondIt) {
  const auto data = pattern(10'000, 5);
  StreamingRoot streaming(data.size());
  ASSERT_TRUE(streaming.add(ByteSlice(data).first(9'999)));
  EXPECT_FALSE(streaming.root());
  // Two more bytes would make 10,001. The piece is refused whole, even though its first byte would
  // fit, so the count stays at 9,999 and the true last byte can still follow.
  EXPECT_FALSE(streaming.add(ByteSlice(data).first(2)));
  EXPECT_EQ(streaming.added(), 9'999u);
  ASSERT_TRUE(streaming.add(ByteSlice(data).subspan(9'999)));
  EXPECT_EQ(*streaming.root(), MerkleTree::build(data).root());
}

}  // namespace
}  // namespace vortan::core::merkle
