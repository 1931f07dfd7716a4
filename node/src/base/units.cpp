/*
 * Converts between base-10 text and unsigned 64-bit or 128-bit integers; both parsers share one
 * template, which refuses text it cannot represent exactly.
 */
#include "base/units.hpp"

namespace vortan::units {

namespace {

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr T max = ~T(0);
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<T>(c - '0');
    // Tested before multiplying, since unsigned arithmetic wraps silently: for 64 bits,
    // 1844674407370955161 may still take a 5 but not a 6.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

std::optional<core::u128> parse_u128(std::string_view text) { return parse_unsigned<core::u128>(text); }

std::string u128_text(core::u128 value) {
  std::string digits;
  // The lowest digit comes first, hence the reversed return.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<unsigned>(value % 10)));
    value /= 10;
  } while (value != 0);
  return {digits.rbegin(), digits.rend()};
}

}  // namespace vortan::units
