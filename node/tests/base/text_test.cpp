#include "base/text.hpp"

#include <gtest/gtest.h>

namespace vortan::text {
namespace {

TEST(Text, TrimLowerAndCount) {
  EXPECT_EQ(trim("\u00a0\t a b \u2003\n"), "a b");
  EXPECT_EQ(trim(" \u3000 "), "");
  EXPECT_EQ(to_lower("REVERT İstanbul ΟΔΟΣ"), "revert i\u0307stanbul οδος");
  EXPECT_EQ(first_chars("aébc", 2), "aé");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_TRUE(valid_utf8("aé€😀"));
  EXPECT_FALSE(valid_utf8("\xff"));
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));     // an overlong form
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // a surrogate
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"quic://p", "quic://p"},
      {"", ""},
      {"h\xc3\xa9", "h\xc3\xa9"},
      {"ab\xff", "ab\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd"},                    // a sequence cut short counts once
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate: each byte
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(to_valid_utf8(bytes), text);
}

}  // namespace
}  // namespace vortan::text
