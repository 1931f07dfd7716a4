#include "chain/transaction.hpp"

#include <vector>

#include "vortan/core/merkle/keccak.hpp"

namespace vortan::chain {
namespace {

constexpr std::uint8_t kType = 0x02;

// RLP: a string or list header carries its length inline below 56 bytes, else the length's own
// big-endian bytes follow.
void append_header(Bytes& out, std::size_t length, std::uint8_t short_base) {
  if (length < 56) {
    out.push_back(static_cast<std::uint8_t>(short_base + length));
    return;
  }
  Bytes digits;
  for (auto rest = length; rest > 0; rest >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(rest & 0xff));
  out.push_back(static_cast<std::uint8_t>(short_base + 55 + digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

void append_string(Bytes& out, ByteView bytes) {
  if (bytes.size() == 1 && bytes[0] < 0x80) {
    out.push_back(bytes[0]);
    return;
  }
  append_header(out, bytes.size(), 0x80);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// An integer is the string of its big-endian bytes without leading zeros; zero is the empty string.
void append_integer(Bytes& out, U256 value) {
  Bytes digits;
  for (; value > 0; value >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(value & 0xff));
  append_string(out, digits);
}

// A 32-byte signature word as an integer: its leading zero bytes go.
void append_word_integer(Bytes& out, const Hash& word) {
  std::size_t first = 0;
  while (first < word.size() && word[first] == 0) ++first;
  append_string(out, ByteView(word).subspan(first));
}

Bytes fields(const Eip1559Transaction& transaction) {
  Bytes body;
  append_integer(body, transaction.chain_id);
  append_integer(body, transaction.nonce);
  append_integer(body, transaction.max_priority_fee_per_gas);
  append_integer(body, transaction.max_fee_per_gas);
  append_integer(body, transaction.gas_limit);
  append_string(body, transaction.to.bytes);
  append_integer(body, transaction.value);
  append_string(body, transaction.data);
  append_header(body, 0, 0xc0);  // the access list, always empty
  return body;
}

Bytes typed(const Bytes& body) {
  Bytes out{kType};
  append_header(out, body.size(), 0xc0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

Bytes unsigned_payload(const Eip1559Transaction& transaction) { return typed(fields(transaction)); }

Hash signing_hash(const Eip1559Transaction& transaction) {
  return core::merkle::keccak256(unsigned_payload(transaction));
}

Bytes signed_payload(const Eip1559Transaction& transaction, const Signature& signature) {
  auto body = fields(transaction);
  append_integer(body, signature.y_parity);
  append_word_integer(body, signature.r);
  append_word_integer(body, signature.s);
  return typed(body);
}

Hash transaction_hash(ByteView raw) { return core::merkle::keccak256(raw); }

}  // namespace vortan::chain
