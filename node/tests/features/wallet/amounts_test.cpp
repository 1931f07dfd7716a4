/*
 * Checks how typed amounts become 128-bit and 64-bit integers, and how a send form becomes a
 * transaction request. A helper turns each call into either its error text or the word "accepted",
 * so one comparison catches both a wrong refusal and a missing one.
 */
#include "features/wallet/amounts.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace vortan::features::wallet {
namespace {

std::string refusal(const auto& call) {
  try {
    (void)call();
  } catch (const NodeError& error) {
    return error.text();
  }
  return "accepted";
}

TEST(Amounts, ParseTable) {
  // The last text begins with a no-break space, so trimming has to cover more than ASCII blanks.
  // 0042 is read as decimal 42, not as octal.
  for (const char* text : {" 42 ", "+42", "0042", "\u00a042\n"}) {
    EXPECT_EQ(parse_amount(text, "amount"), 42) << text;
  }
  // The last number is 2^128, one past the largest value, and must be refused rather than wrap to
  // 0.
  for (const char* text : {"", "+", "-", "-1", "4.2", "4 2", "1e3", "++1", "340282366920938463463374607431768211456"}) {
    EXPECT_EQ(refusal([&] { return parse_amount(text, "amount"); }), "Invalid amount.") << text;
  }
  EXPECT_EQ(parse_amount("340282366920938463463374607431768211455", "price"),
            std::numeric_limits<chain::U128>::max());
  EXPECT_EQ(parse_u64("18446744073709551615", "order_id"), 18446744073709551615ULL);
  EXPECT_EQ(refusal([] { return parse_u64("18446744073709551616", "order_id"); }), "Invalid order_id.");
}

TEST(Amounts, SendRequests) {
  const auto usdg = *hex::Address::parse("0x1111111111111111111111111111111111111111");
  const std::string to = "0xAbCdEf0123456789abcdef0123456789ABCDEF01";
  const auto eth = send_token_request(usdg, {"ETH", to, "1000"});
  EXPECT_EQ(eth.to.text(), "0xabcdef0123456789abcdef0123456789abcdef01");
  EXPECT_EQ(eth.value, 1000);
  EXPECT_TRUE(eth.data.empty());
  EXPECT_EQ(eth.fallback_gas, 25000U);

  const auto token = send_token_request(usdg, {"USDG", to.substr(2), "1"});
  EXPECT_EQ(token.to, usdg);
  EXPECT_EQ(token.value, 0);
  EXPECT_EQ(token.fallback_gas, 85000U);
  // Four selector bytes, then the recipient and the amount, each left-padded to 32 bytes: 68 bytes
  // in all.
  EXPECT_EQ(hex::encode(token.data),
            "a9059cbb000000000000000000000000abcdef0123456789abcdef0123456789abcdef01"
            "0000000000000000000000000000000000000000000000000000000000000001");
  EXPECT_NO_THROW((void)send_token_request(usdg, {"USDG", to, "0"}));

  // Each request has one error fewer than the one before, which fixes the order of the checks:
  // recipient, amount, token.
  EXPECT_EQ(refusal([&] { return send_token_request(usdg, {"usdg", "0x12", "x"}); }), "Invalid recipient address.");
  EXPECT_EQ(refusal([&] { return send_token_request(usdg, {"usdg", to, "x"}); }), "Invalid amount.");
  EXPECT_EQ(refusal([&] { return send_token_request(usdg, {"usdg", to, "5"}); }), "The token must be USDG or ETH.");
}

}  // namespace
}  // namespace vortan::features::wallet
