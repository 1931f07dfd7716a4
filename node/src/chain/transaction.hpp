// EIP-1559 (type 2) transactions: the RLP payload that is signed, its signing hash, and the signed
// raw transaction that eth_sendRawTransaction takes. Pure functions over plain values.
#pragma once

#include <cstdint>

#include "chain/signing_key.hpp"
#include "chain/types.hpp"

namespace vortan::chain {

struct Eip1559Transaction {
  std::uint64_t chain_id = 0;
  std::uint64_t nonce = 0;
  U256 max_priority_fee_per_gas;
  U256 max_fee_per_gas;
  std::uint64_t gas_limit = 0;
  Address to;
  U256 value;
  Bytes data;
};

// 0x02 followed by the RLP list of the fields and an empty access list.
Bytes unsigned_payload(const Eip1559Transaction& transaction);
Hash signing_hash(const Eip1559Transaction& transaction);
// 0x02 followed by the RLP list of the fields, the access list and the signature.
Bytes signed_payload(const Eip1559Transaction& transaction, const Signature& signature);
// The hash that names a signed transaction on chain: Keccak-256 of its raw bytes.
Hash transaction_hash(ByteView raw);

}  // namespace vortan::chain
