#include "features/download/service.hpp"

#include "vortan/core/merkle/tree.hpp"

namespace vortan::features::download::service {

VerifiedShard verify_shard_job(std::vector<std::uint8_t> bytes, const core::Digest& expected_root,
                               std::uint64_t expected_leaves) {
  const auto tree = core::merkle::MerkleTree::build(bytes);
  const bool valid = tree.root() == expected_root && tree.leaves() == expected_leaves;
  return VerifiedShard{valid, std::move(bytes)};
}

}  // namespace vortan::features::download::service
