#include "vortan/core/merkle/batch_hash.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "vortan/core/merkle/keccak.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace vortan::core::merkle {
namespace {

std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
  return bytes;
}

TEST(BatchHash, MultiBufferAgreesWithScalarOnEveryShape) {
  if (fastest_hash_path() != HashPath::MultiBuffer) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937_64 rng(7);
  const std::size_t record_lengths[] = {0, 1, 31, 32, 64, 134, 135, 136, 137, 271, 272, 1000};
  for (std::size_t prefix_len : {0u, 1u, 3u, 140u}) {
    const auto prefix = random_bytes(rng, prefix_len);
    for (std::size_t record_len : record_lengths) {
      for (std::size_t count = 1; count <= 9; ++count) {
        const auto records = random_bytes(rng, record_len * count);
        std::vector<Digest> scalar(count);
        std::vector<Digest> multi(count);
        hash_records(prefix, records, record_len, scalar, HashPath::Scalar);
        hash_records(prefix, records, record_len, multi, HashPath::MultiBuffer);
        EXPECT_EQ(scalar, multi) << "prefix " << prefix_len << " record " << record_len << " count " << count;
      }
    }
  }
}

TEST(BatchHash, ScalarIsKeccakOfPrefixAndRecord) {
  const std::uint8_t prefix[] = {0x01};
  std::vector<std::uint8_t> records(64 * 3);
  for (std::size_t i = 0; i < records.size(); ++i) records[i] = static_cast<std::uint8_t>(i);
  std::vector<Digest> out(3);
  hash_records(prefix, records, 64, out);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i], keccak256_concat({prefix, ByteSlice(records).subspan(64 * i, 64)}));
  }
}

TEST(BatchHash, TreesAreTheSameOnEitherPath) {
  std::mt19937_64 rng(8);
  for (std::size_t size : {0u, 33u, 129u * 32, 70000u}) {
    const auto data = random_bytes(rng, size);
    use_hash_path(HashPath::Scalar);
    EXPECT_EQ(hash_path(), HashPath::Scalar);
    const auto scalar = MerkleTree::build(data);
    use_hash_path(HashPath::MultiBuffer);
    EXPECT_EQ(hash_path(), fastest_hash_path());
    EXPECT_EQ(MerkleTree::build(data), scalar) << size;
  }
}

}  // namespace
}  // namespace vortan::core::merkle
