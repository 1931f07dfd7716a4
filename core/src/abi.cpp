/*
 * Lays values out as 32-byte big-endian words, right-aligned behind zeros.
 */
#include "vortan/core/abi.hpp"

#include <algorithm>

namespace vortan::core {

Digest abi_word_address(const Address& address) noexcept {
  Digest word{};
  std::copy(address.begin(), address.end(), word.begin() + 12);
  return word;
}

Digest abi_word_u64(std::uint64_t value) noexcept {
  Digest word{};
  // The lowest byte goes last: 258 gives word[31] = 2 and word[30] = 1.
  for (int i = 0; i < 8; ++i) word[31 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return word;
}

std::array<std::uint8_t, 96> abi_words_with_16(const Digest& a, const Digest& b) noexcept {
  std::array<std::uint8_t, 96> words{};
  std::copy(a.begin(), a.end(), words.begin());
  std::copy(b.begin(), b.end(), words.begin() + 32);
  // The third word is a big-endian 16, so only its last byte is set.
  words[95] = 16;
  return words;
}

}  // namespace vortan::core
