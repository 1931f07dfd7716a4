/*
 * Walks UTF-8 text one code point at a time with ICU. One forward decoder advances a byte offset
 * and yields a negative value for ill-formed input; trimming, cutting, counting, splitting and
 * validation are loops around it. Returned views point into the caller's bytes, which must outlive
 * them, while lower-casing and repair build new strings.
 */
#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vortan::text {

namespace {

// The character that starts at `at`, and where the next one starts; malformed bytes count as one
// character each, and as no white space.
UChar32 next_char(std::string_view text, std::size_t& at) {
  UChar32 c = 0;
  auto index = static_cast<std::int32_t>(at);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), index, static_cast<std::int32_t>(text.size()), c);
  at = static_cast<std::size_t>(index);
  return c;
}

// The sign test keeps the decoder's negative error value away from the property lookup.
bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    // A separate offset, so that the break leaves start at the first character to keep.
    std::size_t next = start;
    if (!is_space(next_char(text, next))) break;
    start = next;
  }
  // The end is found from the front too, since UTF-8 is read forwards.
  std::size_t end = start;
  std::size_t at = start;
  while (at < text.size()) {
    const bool space = is_space(next_char(text, at));
    // Inner white space stays: for " a b " start is 1 and end becomes 2, then 4, giving "a b".
    if (!space) end = at;
  }
  return text.substr(start, end - start);
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  // Stops only between decoded characters, so a multi-byte one is not cut.
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) next_char(text, at);
  return text.substr(0, at);
}

std::string to_valid_utf8(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  const icu::UnicodeString wide =
      icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())));
  std::string out;
  wide.toUTF8String(out);
  return out;
}

bool valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (next_char(text, at) < 0) return false;
  }
  return true;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) next_char(text, at);
  return count;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t here = at;
    if (is_space(next_char(text, at))) {
      // In "a  b" the second space has here == start == 2, so no empty piece is added.
      if (here > start) pieces.push_back(text.substr(start, here - start));
      start = at;
    }
  }
  // The last piece has no white space after it to trigger the push above.
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace vortan::text
