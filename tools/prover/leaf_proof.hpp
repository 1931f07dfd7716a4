// The stand-in's proof that reads the shards: for every slot, the leaves that the period's seed
// picks (sixteen draws keccak(seed || root || draw as 4 bytes) modulo the leaf count, sorted and
// distinct) with their Merkle multiproof over the shard file's bytes, laid out as the test
// market's shard-leaves verifier decodes them: abi.encode(bytes32[][] leaves, bytes32[][] nodes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "vortan/core/digest.hpp"

namespace vortan::prover {

struct ShardSlot {
  std::filesystem::path path;
  core::Digest root;
  std::uint64_t leaf_count = 0;
};

// The leaf indices the seed picks from a shard of that root and leaf count.
std::vector<std::uint64_t> proof_leaf_indices(const core::Digest& seed, const core::Digest& root, std::uint64_t leaf_count);

// The proof bytes of the dataset. The tree is built from what the file holds: a file that is gone
// or short reads as zero bytes where its data are missing (as the node's leaf source reads past a
// file's end), so a provider that lost its shard still answers, and the market is the one that
// refuses the proof. Throws std::system_error when a file exists but cannot be read.
std::vector<std::uint8_t> leaf_proof(const core::Digest& seed, const std::vector<ShardSlot>& slots);

}  // namespace vortan::prover
