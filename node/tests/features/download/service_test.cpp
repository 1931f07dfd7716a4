// The owner's check of a fetched shard against the root and leaf count that its order recorded.
#include "features/download/service.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/merkle_reference.hpp"

namespace vortan::features::download {
namespace {

TEST(VerifyShardJob, OnlyTheRecordedRootAndLeafCountPass) {
  std::vector<std::uint8_t> bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const auto root = test_support::naive_root(bytes);
  auto other_root = root;
  other_root[31] ^= 1;
  auto flipped = bytes;
  flipped[999] ^= 1;
  auto padded = bytes;
  padded.resize(1024, 0);  // the same leaves, so the same root and count
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    core::Digest root;
    std::uint64_t leaves;
    bool valid;
  };
  for (const Case& c : {Case{"as recorded", bytes, root, 32, true}, Case{"another root", bytes, other_root, 32, false},
                        Case{"another leaf count", bytes, root, 33, false}, Case{"a flipped byte", flipped, root, 32, false},
                        Case{"zero padding to the leaf", padded, root, 32, true}}) {
    SCOPED_TRACE(c.name);
    const auto answer = verify_shard_job(c.bytes, c.root, c.leaves);
    EXPECT_EQ(answer.valid, c.valid);
    EXPECT_EQ(answer.bytes, c.bytes);
  }
}

}  // namespace
}  // namespace vortan::features::download
