#include "vortan/core/merkle/batch_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "bytes.hpp"
#include "vortan/core/merkle/keccak.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace vortan::core::merkle {

static const char* name_of(HashPath path) {
  switch (path) {
    case HashPath::Scalar:
      return "Scalar";
    case HashPath::Avx2:
      return "Avx2";
    case HashPath::Avx512:
      return "Avx512";
  }
  return "?";
}

// How GoogleTest shows a path in its messages.
void PrintTo(HashPath path, std::ostream* out) { *out << name_of(path); }

namespace {

// Each multi-buffer kernel against Crypto++ one record at a time: every record length through two
// rate blocks and beyond, prefixes that end inside the first lane, on a lane boundary and past the
// first block, and every count of records up to two eight-way passes and a tail, so that every
// lane of every pass and every tail of each width is used. The records are pseudo-random and start
// at varying offsets of one pool, most of them unaligned.
class MultiBuffer : public testing::TestWithParam<HashPath> {};

TEST_P(MultiBuffer, AgreesWithCryptoppOnEveryLengthAndLanePattern) {
  const HashPath path = GetParam();
  if (fastest_hash_path() < path) GTEST_SKIP() << "no " << name_of(path) << " on this processor";
  constexpr std::size_t max_record = 290;
  constexpr std::size_t max_count = 17;
  const auto pool = test::pattern(max_record * max_count + 64, 40);
  const auto prefixes = test::pattern(140, 41);
  for (std::size_t prefix_len : {0u, 1u, 3u, 8u, 140u}) {
    const ByteSlice prefix = ByteSlice(prefixes).first(prefix_len);
    for (std::size_t record_len = 0; record_len <= max_record; ++record_len) {
      for (std::size_t count = 1; count <= max_count; ++count) {
        const ByteSlice records = ByteSlice(pool).subspan((record_len + count) % 64, record_len * count);
        std::vector<Digest> scalar(count);
        std::vector<Digest> multi(count);
        hash_records(prefix, records, record_len, scalar, HashPath::Scalar);
        hash_records(prefix, records, record_len, multi, path);
        ASSERT_EQ(scalar, multi) << "prefix " << prefix_len << " record " << record_len << " count " << count;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, MultiBuffer, testing::Values(HashPath::Avx2, HashPath::Avx512),
                         [](const testing::TestParamInfo<HashPath>& kernel) {
                           return std::string(name_of(kernel.param));
                         });

TEST(BatchHash, ScalarIsKeccakOfPrefixAndRecord) {
  const std::uint8_t prefix[] = {0x01};
  std::vector<std::uint8_t> records(64 * 3);
  for (std::size_t i = 0; i < records.size(); ++i) records[i] = static_cast<std::uint8_t>(i);
  std::vector<Digest> out(3);
  hash_records(prefix, records, 64, out, HashPath::Scalar);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i], keccak256_concat({prefix, ByteSlice(records).subspan(64 * i, 64)}));
  }
}

// The path is chosen for the whole process; each test leaves the fastest in place.
class ForcedPath : public testing::Test {
 protected:
  void TearDown() override { use_hash_path(fastest_hash_path()); }
};

// Forcing an older path is how a processor without AVX-512 (or without AVX2) is seen here: the
// builders then take that path, and every tree comes out the same. The sizes give levels of every
// width: a lone leaf, a partial group, whole runs of 64 groups with tails of groups after them,
// and levels above the groups whose counts leave tails of every size.
TEST_F(ForcedPath, TreesAreTheSameOnEveryPath) {
  const std::size_t sizes[] = {0, 33, 129 * 32, 70000, (64 * 128 * 9 + 128 * 13 + 5) * 32 + 7};
  for (std::size_t size : sizes) {
    const auto data = test::pattern(size, size);
    use_hash_path(HashPath::Scalar);
    const auto scalar = MerkleTree::build(data);
    for (HashPath path : {HashPath::Avx2, HashPath::Avx512}) {
      use_hash_path(path);
      EXPECT_EQ(hash_path(), std::min(path, fastest_hash_path())) << name_of(path);
      EXPECT_EQ(MerkleTree::build(data), scalar) << name_of(path) << ", " << size << " bytes";
    }
  }
}

}  // namespace
}  // namespace vortan::core::merkle
