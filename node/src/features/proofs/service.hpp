// Storage proofs: for now the digest of a proof's dataset, one record per slot of the check it
// proves, computed the way the market contract computes it. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "vortan/core/digest.hpp"

namespace vortan::features::proofs::service {

// One slot of a dataset: the callers pass its shard root and leaf count.
struct DatasetRecord {
  core::Digest value{};
  std::uint64_t number = 0;
};

// Keccak-256 of 40 bytes per record in the given order: the value, then the number big-endian.
// The digest of the empty input for no records.
core::Digest dataset_digest(std::span<const DatasetRecord> records);

}  // namespace vortan::features::proofs::service
