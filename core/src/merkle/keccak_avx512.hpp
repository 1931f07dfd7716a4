// Eight-way Keccak-256 on AVX-512 registers: one 64-bit lane of each 512-bit register per message.
// Only the multi-buffer dispatcher calls it, after checking that the processor has AVX-512F and VL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vortan::core::merkle::avx512 {

// digests[m] (32 bytes) = Keccak-256 of prefix ‖ bodies[m][0, body_len) for m = 0..7.
void keccak256_x8(const std::uint8_t* prefix, std::size_t prefix_len, const std::uint8_t* const bodies[8],
                  std::size_t body_len, std::uint8_t* const digests[8]) noexcept;

}  // namespace vortan::core::merkle::avx512
