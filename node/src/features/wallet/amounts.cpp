/*
 * Turns typed amounts and ids into bounded integers and builds the transactions that spend them.
 * Both public parsers share one digit loop and differ only in the upper bound; both token calls
 * share one encoder and differ only in the selector. Nothing here signs or sends, and refused
 * input ends in a thrown NodeError.
 */
#include "features/wallet/amounts.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "base/text.hpp"

namespace vortan::features::wallet {
namespace {

using chain::U128;

U128 parse_bounded(std::string_view text, std::string_view name, const U128& max) {
  const auto fail = [&] { return NodeError::invalid_input(sentence::fill(sentence::kInvalidField, {name})); };
  std::string_view digits = text::trim(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) throw fail();
  U128 value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') throw fail();
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before the multiplication, which could wrap. With the bound 18446744073709551615, a
    // value of 1844674407370955161 still takes a 5 but not a 6, since (max - 6) / 10 is one lower.
    if (value > (max - digit) / 10) throw fail();
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

U128 parse_amount(std::string_view text, std::string_view name) {
  return parse_bounded(text, name, std::numeric_limits<U128>::max());
}

std::uint64_t parse_u64(std::string_view text, std::string_view name) {
  return static_cast<std::uint64_t>(parse_bounded(text, name, U128(std::numeric_limits<std::uint64_t>::max())));
}

namespace {

// A token call of the form f(address, uint256): the selector, the address as a 32-byte word (12
// zero bytes, then its 20) and the amount as a 32-byte big-endian word.
chain::Bytes address_amount_call(std::array<std::uint8_t, 4> selector, const chain::Address& account, U128 amount) {
  chain::Bytes data(4 + 32 + 32, 0);
  std::copy(selector.begin(), selector.end(), data.begin());
  std::copy(account.bytes.begin(), account.bytes.end(), data.begin() + 4 + 12);
  // Cuts back to 52 bytes so that the 16 amount bytes appended below end at 68; bytes 36 to 51
  // stay zero as the upper half of the uint256.
  data.resize(4 + 32 + 16);
  for (int shift = 120; shift >= 0; shift -= 8) {
    data.push_back(static_cast<std::uint8_t>(static_cast<unsigned>((amount >> shift) & 0xFF)));
  }
  return data;
}

}  // namespace

TokenTransfer send_token_request(const chain::Address& usdg, const SendReq& request) {
  const auto recipient = hex::Address::parse(request.to);
  if (!recipient) throw NodeError::invalid_input(std::string(sentence::kBadRecipient));
  const U128 amount = parse_amount(request.amount, "amount");
  // ETH travels as the transaction's value, straight to the recipient. USDG goes to the token
  // contract with value 0, and the recipient sits inside the transfer(address,uint256) call.
  if (request.token == "ETH") return TokenTransfer{*recipient, chain::U256(amount), {}, 25000};
  if (request.token != "USDG") throw NodeError::invalid_input(std::string(sentence::kTokenUsdgOrEth));
  return TokenTransfer{usdg, 0, address_amount_call({0xa9, 0x05, 0x9c, 0xbb}, *recipient, amount), 85000};
}

chain::Bytes mint_call(const chain::Address& account, chain::U128 amount) {
  return address_amount_call({0x40, 0xc1, 0x0f, 0x19}, account, amount);
}

}  // namespace vortan::features::wallet
