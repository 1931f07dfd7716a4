/*
 * Converts between bytes and hexadecimal text. decode does the digit work for the other readers,
 * which differ in the prefixes and lengths they accept: decode_unprefixed strips before calling
 * it, parse_hex32 turns failures into NodeError, and Address::parse checks the digit count first.
 * An empty text or a bare "0x" decodes to an empty vector, not to none.
 */
#include "base/hex.hpp"

#include <algorithm>

#include "base/error.hpp"

namespace vortan::hex {

namespace {

// -1 marks a character that is no digit; decode tests for it before it combines two digits.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Removes one prefix at most, so in "0x0x12" the second x reaches decode as a digit and fails.
std::string_view without_prefix(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  return text;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

std::string encode_prefixed(std::span<const std::uint8_t> bytes) { return "0x" + encode(bytes); }

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  text = without_prefix(text);
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = digit_value(text[2 * i]);
    const int low = digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "2f" this is 2 * 16 + 15 = 47.
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_unprefixed(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  // decode() would take one "0X" as a prefix; here it is no digit.
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'X') return std::nullopt;
  return decode(text);
}

std::array<std::uint8_t, 32> parse_hex32(std::string_view text) {
  const auto bytes = decode_unprefixed(text);
  if (!bytes) throw NodeError::network("Expected hex data.");
  // A bare "0x" is refused here, with zero bytes, and not by the check before.
  if (bytes->size() != 32) throw NodeError::network("Expected a 32-byte hex value.");
  std::array<std::uint8_t, 32> value{};
  std::copy(bytes->begin(), bytes->end(), value.begin());
  return value;
}

bool Address::is_zero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string Address::text() const { return encode_prefixed(bytes); }

std::optional<Address> Address::parse(std::string_view text) {
  // Forty digits decode to exactly 20 bytes, so the copy below fills the array and cannot run past
  // it.
  if (without_prefix(text).size() != 40) return std::nullopt;
  const auto decoded = decode(text);
  if (!decoded) return std::nullopt;
  Address address;
  std::copy(decoded->begin(), decoded->end(), address.bytes.begin());
  return address;
}

}  // namespace vortan::hex
