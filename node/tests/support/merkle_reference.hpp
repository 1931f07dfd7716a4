// A plain Merkle reference for tests, written apart from the tree code under test: the root of a
// byte string by hashing the whole perfect tree padded with zero leaves, and a multiproof check
// that rebuilds the proven paths level by level.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vortan/core/digest.hpp"

namespace vortan::test_support {

core::Digest naive_root(std::span<const std::uint8_t> data);

// True when the leaves at the sorted indices and the nodes (by height, then index) give the root
// of a tree of `leaves` leaves, every node being used.
bool naive_verify(const core::Digest& root, std::uint64_t leaves, std::span<const std::uint64_t> indices,
                  std::span<const core::Digest> leaf_values, std::span<const core::Digest> nodes);

}  // namespace vortan::test_support
