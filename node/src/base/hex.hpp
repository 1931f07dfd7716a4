// Hexadecimal text of bytes and of account addresses, as the node writes them everywhere: "0x"
// and lower-case digits. Pure; safe to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vortan::hex {

// Lower-case digits, two per byte, without a prefix.
std::string encode(std::span<const std::uint8_t> bytes);
// "0x" and lower-case digits.
std::string encode_prefixed(std::span<const std::uint8_t> bytes);
// Digits in either case, with or without a leading "0x" or "0X"; none for an odd count or a
// character that is not a hexadecimal digit.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// Every leading "0x" removed (a text led by two loses both), then digits in either case; none for
// an odd count or a character that is not a hexadecimal digit. How peers' and tables' hex is read.
std::optional<std::vector<std::uint8_t>> decode_unprefixed(std::string_view text);
// decode_unprefixed of exactly 32 bytes. Throws NodeError (kind Network) "Expected hex data." or
// "Expected a 32-byte hex value.".
std::array<std::uint8_t, 32> parse_hex32(std::string_view text);

// A 20-byte account or contract address.
struct Address {
  std::array<std::uint8_t, 20> bytes{};

  bool is_zero() const;
  // "0x" and 40 lower-case digits.
  std::string text() const;
  // 40 digits in either case, with or without a leading "0x" or "0X"; none for anything else.
  static std::optional<Address> parse(std::string_view text);

  friend bool operator==(const Address&, const Address&) = default;
};

}  // namespace vortan::hex
