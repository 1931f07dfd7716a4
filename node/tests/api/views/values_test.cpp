// The shared value helpers at their edges: typed addresses with and without a prefix and of the
// wrong length, lenient amounts (signs, overflow, leading zeros), amounts inside event data, event
// data that does not parse, and the node's own address text.
#include "api/views/values.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/units.hpp"
#include "features/chain_sync/repo.hpp"
#include "support/error_of.hpp"
#include "test_support/error_of.hpp"

namespace vortan::api::views {
namespace {

using nlohmann::json;

// Forty digits, or 20 bytes, in lower case, which is the form address_hex writes.
const std::string kDigits = "00112233445566778899aabbccddeeff00112233";

TEST(ParseAddressTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // Each refused text differs from a good one in one respect. Replacing a digit with "g" keeps the
  // length at 40, so only the character is wrong. With two prefixes, removing the first leaves
  // "0x" and 38 digits, again 40 characters, so a length check alone would let it through.
  const std::vector<Case> cases = {
      {"lower case with 0x", "0x" + kDigits, true},
      {"upper case with 0X", "0X00112233445566778899AABBCCDDEEFF00112233", true},
      {"mixed case, no prefix", "00112233445566778899AaBbCcDdEeFf00112233", true},
      {"39 digits", "0x" + kDigits.substr(1), false},
      {"41 digits", "0x" + kDigits + "4", false},
      {"a character that is not hex", "0x" + kDigits.substr(1) + "g", false},
      {"two prefixes", "0x0x" + kDigits.substr(2), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    if (c.parses) {
      // Every accepted spelling must return to the same lower-case text with 0x, so one address
      // has one written form whatever was typed.
      EXPECT_EQ(address_hex(parse_address(c.text)), "0x" + kDigits) << c.name;
      continue;
    }
    const auto error = testing::error_of<NodeError>([&] { parse_address(c.text); });
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->kind(), NodeError::Kind::InvalidInput) << c.name;
    EXPECT_EQ(error->text(), "Invalid address.") << c.name;
  }
}

TEST(ParseU128Test, Table) {
  // Inverting zero sets all 128 bits, giving 2^128 − 1, the largest amount.
  const core::u128 max = ~core::u128{0};
  struct Case {
    const char* name;
    std::string text;
    core::u128 value;
  };
  // Text that does not read gives 0 instead of an error, so a caller cannot tell it from a real 0.
  // The largest value ends in 455 and the next number, ending in 456, already gives 0 instead of
  // wrapping or clamping. The 39 nines have as many digits as the largest value, so counting
  // digits would not catch the overflow.
  const std::vector<Case> cases = {
      {"plain", "4400000", 4'400'000},
      {"leading plus", "+17", 17},
      {"leading zeros", "000123", 123},
      {"the largest value", units::u128_text(max), max},
      {"39 nines overflow", std::string(39, '9'), 0},
      {"one past the largest", "340282366920938463463374607431768211456", 0},
      {"empty", "", 0},
      {"a lone plus", "+", 0},
      {"a lone minus", "-", 0},
      {"negative", "-5", 0},
      {"a space around", " 5", 0},
      {"a decimal point", "1.5", 0},
      {"hexadecimal", "0x10", 0},
  };
  for (const auto& c : cases) EXPECT_TRUE(parse_u128(c.text) == c.value) << c.name;
}

TEST(JsonAmountTest, Table) {
  // One object holds a readable string, a number, an unreadable string and a null, so the cases
  // differ mostly in the member they ask for.
  const json data = {{"amount", "250"}, {"number", 250}, {"bad", "2x"}, {"nothing", nullptr}};
  struct Case {
    const char* name;
    json value;
    const char* member;
    core::u128 amount;
  };
  // Only a decimal string counts as an amount. The last two cases pass data that is no object at
  // all, where nlohmann's at() would throw, yet the answer must still be 0.
  const std::vector<Case> cases = {
      {"a decimal string", data, "amount", 250},
      {"a JSON number is no amount", data, "number", 0},
      {"a string that does not read", data, "bad", 0},
      {"null", data, "nothing", 0},
      {"a missing member", data, "refund", 0},
      {"an array", json::array({"250"}), "amount", 0},
      {"null data", nullptr, "amount", 0},
  };
  for (const auto& c : cases) EXPECT_TRUE(json_amount(c.value, c.member) == c.amount) << c.name;
}

TEST(EventJsonTest, ParsesTheDataOrGivesNull) {
  features::chain_sync::ChainEvent event;
  event.data = R"({"refund":"12","slot":3})";
  EXPECT_EQ(event_json(event), json({{"refund", "12"}, {"slot", 3}}));
  // The last text starts with a complete object, so the parser must reject what follows it instead
  // of stopping at the closing brace.
  for (const char* broken : {"", "{", "not json", R"({"a":1} trailing)"}) {
    event.data = broken;
    EXPECT_TRUE(event_json(event).is_null()) << broken;
    // The two helpers chain: unreadable data becomes null, and an amount looked up in null is 0,
    // so callers need no check in between.
    EXPECT_TRUE(json_amount(event_json(event), "refund") == 0) << broken;
  }
}

}  // namespace
}  // namespace vortan::api::views
