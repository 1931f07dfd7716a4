// Strict conversions of what the interface sends as text: whole-number amounts and ids, and the
// transaction that moves ETH or USDG out of the wallet. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/types.hpp"

namespace vortan::features::wallet {

// A decimal whole number with an optional "+", white space around it ignored; anything else, or a
// value above 2^128 - 1 (2^64 - 1), fails with NodeError::invalid_input("Invalid {name}.").
chain::U128 parse_amount(std::string_view text, std::string_view name);
std::uint64_t parse_u64(std::string_view text, std::string_view name);

struct SendReq {
  std::string token;
  std::string to;
  std::string amount;
};

struct TokenTransfer {
  chain::Address to;
  chain::U256 value;
  chain::Bytes data;
  std::uint64_t fallback_gas = 0;
};

// Checks the recipient, then the amount, then the token ("ETH" or "USDG", exactly).
TokenTransfer send_token_request(const chain::Address& usdg, const SendReq& request);

// The call data of a test token's mint(address,uint256) of `amount` to `account` (68 bytes).
chain::Bytes mint_call(const chain::Address& account, chain::U128 amount);

}  // namespace vortan::features::wallet
