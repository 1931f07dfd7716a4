// Check-leaf sampling and the dataset digest: tables of edge cases, and both against the same
// computation in ethers (Node.js), which also stands for the market contract's own packing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "features/offers/service.hpp"
#include "features/proofs/service.hpp"
#include "support/program.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features {
namespace {

using core::Digest;

// Repeating one byte keeps the inputs reproducible, and two digests made from different bytes
// differ at every position.
Digest filled_digest(std::uint8_t byte) {
  Digest digest{};
  digest.fill(byte);
  return digest;
}

// With only a few leaves the draws must collide, so these cases pin how repeats are dropped and
// that the result is never empty. Membership is checked instead of exact lists because which
// leaves come up depends on the hash: for 3 leaves {0, 2} passes, while {2, 0} fails the sort
// check and {0, 0} the repeat check.
TEST(CheckLeafSampling, EdgeCases) {
  const Digest seed = filled_digest(0x5e);
  struct Row {
    std::uint64_t leaves;
    std::vector<std::uint64_t> allowed;  // every index must be one of these; empty: below leaves
  };
  for (const auto& row : {Row{0, {0}}, Row{1, {0}}, Row{2, {0, 1}}, Row{3, {0, 1, 2}}}) {
    const auto indices = offers::service::check_leaf_indices(seed, 4, 1, row.leaves);
    // Without this an empty result would pass every check below, as the loop would have nothing to
    // look at.
    ASSERT_FALSE(indices.empty()) << row.leaves;
    for (const auto index : indices) {
      EXPECT_NE(std::find(row.allowed.begin(), row.allowed.end(), index), row.allowed.end()) << row.leaves;
    }
    EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()));
    // adjacent_find sees only equal neighbours, so it proves there are no repeats only together
    // with the sort check above.
    EXPECT_EQ(std::adjacent_find(indices.begin(), indices.end()), indices.end()) << "no repeats";
  }
  EXPECT_EQ(offers::service::check_leaf_indices(seed, 4, 1, 0), std::vector<std::uint64_t>{0});
  EXPECT_EQ(offers::service::check_leaf_indices(seed, 4, 1, 1), std::vector<std::uint64_t>{0});

  // Among 2^40 leaves a collision between eight draws is very unlikely, and the fixed seed makes
  // the outcome the same on every run, so the full count of 8 can be expected.
  const auto many = offers::service::check_leaf_indices(seed, 4, 1, std::uint64_t{1} << 40);
  EXPECT_EQ(many.size(), 8U);
  EXPECT_TRUE(std::is_sorted(many.begin(), many.end()));
  EXPECT_NE(offers::service::check_leaf_indices(seed, 4, 2, std::uint64_t{1} << 40), many) << "the slot counts";
  EXPECT_NE(offers::service::check_leaf_indices(seed, 5, 1, std::uint64_t{1} << 40), many) << "the order counts";

}

TEST(CheckLeafSampling, AgreesWithEthers) {
  struct Row {
    std::uint8_t seed_byte;
    std::uint64_t order;
    std::uint32_t slot;
    std::uint64_t leaves;
  };
  // The all-ones order, slot and leaf count exercise the full width of each integer type, and the
  // last row covers zero in every input.
  for (const auto& row : {Row{0xab, 7, 2, 1'000'000}, Row{0x01, 1, 0, 3}, Row{0xff, ~std::uint64_t{0}, 0xffffffff, 1},
                          Row{0x42, 99, 17, ~std::uint64_t{0}}, Row{0x00, 0, 0, 0}}) {
    const Digest seed = filled_digest(row.seed_byte);
    const auto answer = test_support::ethers_signatures({"check-leaves", hex::encode_prefixed(seed), std::to_string(row.order),
                                       std::to_string(row.slot), std::to_string(row.leaves)});
    std::vector<std::uint64_t> expected;
    // Indices arrive as decimal text: with 2^64 - 1 leaves they can exceed 2^53, beyond which a
    // JavaScript number is no longer exact.
    for (const auto& text : answer["indices"]) expected.push_back(std::stoull(text.get<std::string>()));
    EXPECT_EQ(offers::service::check_leaf_indices(seed, row.order, row.slot, row.leaves), expected) << row.leaves;
  }
}

TEST(DatasetDigest, TableAgainstEthers) {
  using proofs::service::DatasetRecord;
  struct Row {
    const char* name;
    std::vector<DatasetRecord> records;
  };
  // The checks after the loop pick digests by position, so rows 0, 2 and 3 must stay where they
  // are.
  const std::vector<Row> rows{
      {"empty", {}},
      {"one", {{filled_digest(0x11), 5}}},
      {"two", {{filled_digest(0x11), 5}, {filled_digest(0x22), std::uint64_t{1} << 40}}},
      {"swapped", {{filled_digest(0x22), std::uint64_t{1} << 40}, {filled_digest(0x11), 5}}},
  };
  std::vector<Digest> digests;
  for (const auto& row : rows) {
    std::vector<std::string> arguments{"dataset-digest"};
    for (const auto& record : row.records) {
      // Each record is one "value:number" argument, such as 0x11…11:5; the empty row passes the
      // command name alone.
      arguments.push_back(hex::encode_prefixed(record.value) + ":" + std::to_string(record.number));
    }
    const auto digest = proofs::service::dataset_digest(row.records);
    EXPECT_EQ(hex::encode_prefixed(digest), test_support::ethers_signatures(arguments)["digest"]) << row.name;
    digests.push_back(digest);
  }
  // No records means the hash of zero bytes, not an all-zero digest.
  EXPECT_EQ(digests[0], core::merkle::keccak256(core::ByteSlice{}));
  EXPECT_NE(digests[2], digests[3]) << "the order of the records counts";
}

}  // namespace
}  // namespace vortan::features
