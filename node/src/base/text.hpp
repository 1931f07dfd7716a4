// Unicode text helpers for messages and checks: white space trimming, full lower-casing and
// counting characters (Unicode scalar values) in UTF-8 text. Pure; safe to use from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vortan::text {

// Without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// Full Unicode lower-casing, independent of the locale ("İ" becomes "i̇", a final "Σ" becomes "ς").
std::string to_lower(std::string_view text);

// At most the first `count` characters.
std::string_view first_chars(std::string_view text, std::size_t count);

bool valid_utf8(std::string_view text);

// The bytes read as UTF-8, each ill-formed sequence replaced by U+FFFD; valid text is unchanged.
std::string to_valid_utf8(std::string_view bytes);

// The number of characters.
std::size_t char_count(std::string_view text);

// The pieces between runs of Unicode white space, without empty ones.
std::vector<std::string_view> split_whitespace(std::string_view text);

}  // namespace vortan::text
