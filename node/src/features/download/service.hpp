// The owner's check of a fetched shard before it is used to rebuild a file: its Merkle tree must
// have the root and leaf count the order recorded. The job is pure and blocking; run it on the
// blocking pool.
#pragma once

#include <cstdint>
#include <vector>

#include "vortan/core/digest.hpp"

namespace vortan::features::download::service {

// The bytes handed back with the answer, so that the caller keeps them without a copy.
struct VerifiedShard {
  bool valid = false;
  std::vector<std::uint8_t> bytes;
};

// True only when the tree of the bytes has exactly the expected root and leaf count.
VerifiedShard verify_shard_job(std::vector<std::uint8_t> bytes, const core::Digest& expected_root,
                               std::uint64_t expected_leaves);

}  // namespace vortan::features::download::service
