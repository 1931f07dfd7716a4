// The JSON forms of the JSON-RPC wire: hex quantities ("0x" and digits without leading zeros),
// hex data, addresses, hashes, and the log, receipt and filter objects. Readers throw
// NodeError::Chain naming the field and what was wrong with it. Pure; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "chain/types.hpp"

namespace vortan::chain::rpc_values {

std::string quantity(std::uint64_t value);
std::string quantity(const U256& value);
std::string data(ByteView bytes);

// `what` names the field in the error text.
std::uint64_t read_u64(const nlohmann::json& value, std::string_view what);
U128 read_u128(const nlohmann::json& value, std::string_view what);
U256 read_u256(const nlohmann::json& value, std::string_view what);
Bytes read_data(const nlohmann::json& value, std::string_view what);
Address read_address(const nlohmann::json& value, std::string_view what);
Hash read_hash(const nlohmann::json& value, std::string_view what);

// What eth_getTransactionByHash tells of a transaction the endpoint knows, pending or mined.
struct SentTransaction {
  Address from;
  std::uint64_t nonce = 0;
};
// None for null (the endpoint knows no such transaction).
std::optional<SentTransaction> read_sent_transaction(const nlohmann::json& value);

Log read_log(const nlohmann::json& value);
// A block header's number and hash; none for null (the endpoint has no such block).
std::optional<BlockHead> read_block_head(const nlohmann::json& value);
Receipt read_receipt(const nlohmann::json& value);
nlohmann::json filter(const LogFilter& filter);

}  // namespace vortan::chain::rpc_values
