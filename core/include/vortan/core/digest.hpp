// The 32-byte value that every Keccak-256 digest, Merkle node and contract word of the node is, and
// the byte-slice type in which hashed input is handed around.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vortan::core {

using Digest = std::array<std::uint8_t, 32>;
using ByteSlice = std::span<const std::uint8_t>;

// The bytes of a text, as they are hashed: no terminator, no length.
inline ByteSlice bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vortan::core
