// Test bytes: hexadecimal text and back for expected values, and reproducible pseudo-random data.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vortan::test {

// The high half of each byte comes first, so 0x0a becomes "0a", always two lowercase digits.
inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 15]);
  }
  return text;
}

// Accepts lowercase digits only; an uppercase letter throws like any other character.
inline std::vector<std::uint8_t> unhex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  std::vector<std::uint8_t> bytes;
  // Taking whole pairs means a last unpaired digit is ignored: "abc" gives the single byte 0xab.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return bytes;
}

// size pseudo-random bytes, the same for the same seed.
inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint64_t seed = 1) {
  // The standard fixes this generator's sequence, so the bytes also agree between platforms.
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> bytes(size);
  // One draw is spent on each byte and its low 8 bits kept, so a shorter pattern is the start of a
  // longer one with the same seed.
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
  return bytes;
}

}  // namespace vortan::test
