// The provider's offers: for now the sampling of the leaves of a shard that must be checked when
// the shard is accepted and when its slot is matched. Deterministic, so that the owner, the
// provider and the contract's checks all pick the same leaves. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vortan::features::offers::service {

// Eight draws, each Keccak-256 of seed ‖ order id (8 bytes) ‖ slot (4 bytes) ‖ draw number (4
// bytes), all big-endian, read as a 256-bit number modulo max(leaf_count, 1). Repeats are dropped,
// not redrawn: 1 to 8 leaf indices, strictly increasing.
std::vector<std::uint64_t> check_leaf_indices(std::span<const std::uint8_t, 32> seed, std::uint64_t order_id,
                                              std::uint32_t slot, std::uint64_t leaf_count);

}  // namespace vortan::features::offers::service
