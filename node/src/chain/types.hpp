// The values that cross the node's boundary with the chain: 256-bit amounts, addresses, 32-byte
// hashes, call bytes, and the logs and receipts the JSON-RPC endpoint reports. Plain values; safe
// to copy between threads.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/hex.hpp"

namespace vortan::chain {

using U256 = boost::multiprecision::uint256_t;
using U128 = boost::multiprecision::uint128_t;
using Address = hex::Address;
using Hash = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// 2^256 - 1, the approval that never needs renewing.
inline const U256 kMaxU256 = ~U256(0);

// "0x" and 64 lower-case hexadecimal digits.
std::string hash_text(const Hash& hash);
// Decimal digits without sign or leading zeros ("0" for zero).
std::string amount_text(const U256& amount);

// A contract event as the endpoint reports it. Block number, log index and the other positions
// may be absent (a pending log).
struct Log {
  Address address;
  std::vector<Hash> topics;
  Bytes data;
  std::optional<Hash> block_hash;
  std::optional<std::uint64_t> block_number;
  std::optional<Hash> transaction_hash;
  std::optional<std::uint64_t> transaction_index;
  std::optional<std::uint64_t> log_index;
  bool removed = false;

  friend bool operator==(const Log&, const Log&) = default;
};

// The receipt of a mined transaction.
struct Receipt {
  Hash transaction_hash{};
  std::uint64_t block_number = 0;
  Hash block_hash{};
  Address from;
  std::optional<Address> to;  // none for a contract creation
  std::optional<Address> contract_address;
  // 1 success, 0 reverted; none for a receipt from before status codes, which carries `root`.
  std::optional<std::uint64_t> status;
  std::optional<Hash> root;
  std::uint64_t gas_used = 0;
  std::uint64_t cumulative_gas_used = 0;
  U256 effective_gas_price = 0;
  std::vector<Log> logs;

  // A success status, or a pre-status receipt that carries a state root.
  bool succeeded() const { return status ? *status == 1 : root.has_value(); }
};

// A block's number and hash, as a block header reports them.
struct BlockHead {
  std::uint64_t number = 0;
  Hash hash{};

  friend bool operator==(const BlockHead&, const BlockHead&) = default;
};

// An eth_getLogs filter. A topic position without a value matches any topic there.
struct LogFilter {
  std::optional<Address> address;
  std::uint64_t from_block = 0;
  std::uint64_t to_block = 0;
  std::vector<std::optional<Hash>> topics;
};

}  // namespace vortan::chain
