// Four-way Keccak-256 on AVX2 registers: one 64-bit lane of each 256-bit register per message.
// Only the multi-buffer dispatcher calls it, after checking that the processor has AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vortan::core::merkle::avx2 {

// digests[m] (32 bytes) = Keccak-256 of prefix ‖ bodies[m][0, body_len) for m = 0..3.
void keccak256_x4(const std::uint8_t* prefix, std::size_t prefix_len, const std::uint8_t* const bodies[4],
                  std::size_t body_len, std::uint8_t* const digests[4]) noexcept;

}  // namespace vortan::core::merkle::avx2
