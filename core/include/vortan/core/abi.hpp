// Values laid out as 32-byte contract words, big-endian, the way the market contract's interface
// encodes `address`, `uint64` and `uint256` arguments. Pure functions; they cannot fail.
#pragma once

#include <array>
#include <cstdint>

#include "vortan/core/digest.hpp"

namespace vortan::core {

using Address = std::array<std::uint8_t, 20>;

// 12 zero bytes, then the 20 address bytes.
Digest abi_word_address(const Address& address) noexcept;
// 24 zero bytes, then the integer big-endian.
Digest abi_word_u64(std::uint64_t value) noexcept;
// a, then b, then the word holding 16: the public-values record of a storage proof.
std::array<std::uint8_t, 96> abi_words_with_16(const Digest& a, const Digest& b) noexcept;

}  // namespace vortan::core
