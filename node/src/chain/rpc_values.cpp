/*
 * Turns JSON values from the endpoint into typed chain values, and typed values into the JSON the
 * endpoint takes. Reading goes in layers: a string check, a prefix check, then either the digit
 * loop for quantities or the byte decoder for data, addresses and hashes, on which the object
 * readers build. A failed check ends in `bad`, so a caller gets a whole value or an exception, not
 * a partly filled one. No state is kept between calls, and an unknown key in an object is ignored.
 */
#include "chain/rpc_values.hpp"

#include <algorithm>
#include <sstream>

#include "base/error.hpp"
#include "base/sentences.hpp"

namespace vortan::chain {

std::string hash_text(const Hash& hash) { return hex::encode_prefixed(hash); }

std::string amount_text(const U256& amount) { return amount.str(); }

namespace rpc_values {
namespace {

using nlohmann::json;

// Marked noreturn because callers go on to use the value right after the check that calls this.
// The Malformed reason tells an unreadable answer from the other chain failures.
[[noreturn]] void bad(std::string_view what, std::string_view why) {
  throw NodeError::chain(sentence::fill(sentence::kEndpointAnswerInvalid, {what, why}),
                         ChainFailure{.reason = ChainFailure::Reason::Malformed});
}

// The reference points into `value`, so it is good only while that JSON lives unchanged;
// `digits_of` hands out a view with the same limit.
const std::string& text_of(const json& value, std::string_view what) {
  if (!value.is_string()) bad(what, "expected a hex string, got " + value.dump());
  return value.get_ref<const std::string&>();
}

std::string_view digits_of(const json& value, std::string_view what) {
  const auto& text = text_of(value, what);
  // At least one digit must follow the prefix: a bare "0x" is no quantity, though `read_data`
  // takes it as empty data.
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) bad(what, "\"" + text + "\"");
  return std::string_view(text).substr(2);
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quantity of at most `bits` bits (a multiple of 4). Leading zeros are tolerated: some endpoints
// write them.
template <class T>
T read_quantity(const json& value, std::string_view what, unsigned bits) {
  auto digits = digits_of(value, what);
  const auto first = digits.find_first_not_of('0');
  // An all-zero text leaves no digits, so the loop below does not run and the result stays 0.
  digits = first == std::string_view::npos ? std::string_view() : digits.substr(first);
  // Counted after the zeros are gone, so padding does not use up the width: for 64 bits at most 16
  // digits may remain. This bound is also what keeps the shift below from pushing high bits out.
  if (digits.size() > bits / 4) {
    bad(what, "\"" + value.get<std::string>() + "\" does not fit in " + std::to_string(bits) + " bits");
  }
  T result = 0;
  for (const char c : digits) {
    const int d = digit_value(c);
    // Must come before the conversion to T, where -1 would no longer be recognisable. For "0x01f"
    // the loop sees '1' and 'f': 1, then 1 * 16 + 15 = 31.
    if (d < 0) bad(what, "\"" + value.get<std::string>() + "\"");
    result = (result << 4) | T(d);
  }
  return result;
}

// Takes bare digits without a prefix: "00ff" gives "0xff", and zero keeps one digit as "0x0".
std::string minimal_hex(std::string text) {
  const auto first = text.find_first_not_of('0');
  return "0x" + (first == std::string::npos ? std::string("0") : text.substr(first));
}

template <std::size_t N>
std::array<std::uint8_t, N> read_fixed(const json& value, std::string_view what) {
  const auto bytes = read_data(value, what);
  // The length must match exactly; a short value is neither padded nor a long one cut.
  if (bytes.size() != N) bad(what, std::to_string(bytes.size()) + " bytes where " + std::to_string(N) + " were expected");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Only absence is an error here. A null is returned as it is, and a scalar reader then rejects it
// as not being a string.
const json& field(const json& object, std::string_view key, std::string_view what) {
  const auto found = object.find(key);
  if (found == object.end()) bad(what, "missing \"" + std::string(key) + "\"");
  return *found;
}

// A field that may be missing or null.
const json* optional_field(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

}  // namespace

// Widened so that both overloads share one formatting path.
std::string quantity(std::uint64_t value) { return quantity(U256(value)); }

std::string quantity(const U256& value) {
  std::ostringstream out;
  // std::hex alone writes no "0x", which `minimal_hex` relies on when it adds its own.
  out << std::hex << value;
  return minimal_hex(out.str());
}

std::string data(ByteView bytes) { return hex::encode_prefixed(bytes); }

std::uint64_t read_u64(const json& value, std::string_view what) {
  return read_quantity<std::uint64_t>(value, what, 64);
}
U128 read_u128(const json& value, std::string_view what) { return read_quantity<U128>(value, what, 128); }
U256 read_u256(const json& value, std::string_view what) { return read_quantity<U256>(value, what, 256); }

Bytes read_data(const json& value, std::string_view what) {
  const auto& text = text_of(value, what);
  // Two characters are enough, so "0x" passes as empty data, such as the data of a log that
  // carries none.
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) bad(what, "\"" + text + "\"");
  auto bytes = hex::decode(text);
  if (!bytes) bad(what, "\"" + text + "\" is not hex data");
  return std::move(*bytes);
}

Address read_address(const json& value, std::string_view what) { return Address{read_fixed<20>(value, what)}; }

Hash read_hash(const json& value, std::string_view what) { return read_fixed<32>(value, what); }

std::optional<BlockHead> read_block_head(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) bad("block", "expected an object");
  // Both fields are required, so a block whose number or hash is null, as a pending one may have,
  // throws instead of reading as none.
  return BlockHead{read_u64(field(value, "number", "block"), "block number"),
                   read_hash(field(value, "hash", "block"), "block hash")};
}

std::optional<SentTransaction> read_sent_transaction(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) bad("transaction", "expected an object");
  return SentTransaction{read_address(field(value, "from", "transaction"), "transaction from"),
                         read_u64(field(value, "nonce", "transaction"), "transaction nonce")};
}

Log read_log(const json& value) {
  if (!value.is_object()) bad("log", "expected an object");
  Log log;
  log.address = read_address(field(value, "address", "log"), "log address");
  // The order of the topics is kept, since a topic's meaning depends on its position.
  for (const auto& topic : field(value, "topics", "log")) log.topics.push_back(read_hash(topic, "log topic"));
  log.data = read_data(field(value, "data", "log"), "log data");
  // The fields that place a log in the chain may be null while it is pending, so from here on a
  // missing or null one leaves the member at its default.
  if (const auto* v = optional_field(value, "blockHash")) log.block_hash = read_hash(*v, "log blockHash");
  if (const auto* v = optional_field(value, "blockNumber")) log.block_number = read_u64(*v, "log blockNumber");
  if (const auto* v = optional_field(value, "transactionHash")) {
    log.transaction_hash = read_hash(*v, "log transactionHash");
  }
  if (const auto* v = optional_field(value, "transactionIndex")) {
    log.transaction_index = read_u64(*v, "log transactionIndex");
  }
  if (const auto* v = optional_field(value, "logIndex")) log.log_index = read_u64(*v, "log logIndex");
  if (const auto* v = optional_field(value, "removed")) {
    // Strictly a JSON boolean: a text such as "0x1" or "true" is rejected.
    if (!v->is_boolean()) bad("log removed", v->dump());
    log.removed = v->get<bool>();
  }
  return log;
}

Receipt read_receipt(const json& value) {
  if (!value.is_object()) bad("receipt", "expected an object");
  Receipt receipt;
  receipt.transaction_hash = read_hash(field(value, "transactionHash", "receipt"), "receipt transactionHash");
  receipt.block_number = read_u64(field(value, "blockNumber", "receipt"), "receipt blockNumber");
  receipt.block_hash = read_hash(field(value, "blockHash", "receipt"), "receipt blockHash");
  receipt.from = read_address(field(value, "from", "receipt"), "receipt from");
  // Null for a transaction that creates a contract; `contractAddress` then names the new one.
  if (const auto* v = optional_field(value, "to")) receipt.to = read_address(*v, "receipt to");
  if (const auto* v = optional_field(value, "contractAddress")) {
    receipt.contract_address = read_address(*v, "receipt contractAddress");
  }
  // Receipts from before the Byzantium fork carry a state root in place of a status, so each is
  // read if present and neither is demanded.
  if (const auto* v = optional_field(value, "status")) receipt.status = read_u64(*v, "receipt status");
  if (const auto* v = optional_field(value, "root")) receipt.root = read_hash(*v, "receipt root");
  receipt.gas_used = read_u64(field(value, "gasUsed", "receipt"), "receipt gasUsed");
  if (const auto* v = optional_field(value, "cumulativeGasUsed")) {
    receipt.cumulative_gas_used = read_u64(*v, "receipt cumulativeGasUsed");
  }
  if (const auto* v = optional_field(value, "effectiveGasPrice")) {
    receipt.effective_gas_price = read_u256(*v, "receipt effectiveGasPrice");
  }
  // One unreadable log fails the whole receipt, so a caller does not act on an incomplete list of
  // logs.
  for (const auto& log : field(value, "logs", "receipt")) receipt.logs.push_back(read_log(log));
  return receipt;
}

json filter(const LogFilter& filter) {
  json object = {{"fromBlock", quantity(filter.from_block)}, {"toBlock", quantity(filter.to_block)}};
  // Without an address the key is left out, and logs of any contract match.
  if (filter.address) object["address"] = filter.address->text();
  if (!filter.topics.empty()) {
    json topics = json::array();
    // Topics match by position, so an unset one is sent as null, which matches anything there.
    // Unset then T gives [null, "0x…"]; dropping the null would move T to the first position and
    // select other logs.
    for (const auto& topic : filter.topics) topics.push_back(topic ? json(hash_text(*topic)) : json(nullptr));
    object["topics"] = std::move(topics);
  }
  return object;
}

}  // namespace rpc_values
}  // namespace vortan::chain
