// Every call the node makes to the market contract and the USDG token, as typed functions: a read
// gives a `Read` (where it goes, its calldata and how its return data decodes), a write gives the
// calldata of a transaction to the market (`MarketCall`) or to the token (`TokenCall`). Encoders
// are pure and produce byte for byte what is sent, so gas estimates see the real calldata.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "chain/abi.hpp"
#include "chain/types.hpp"

namespace vortan::chain {

enum class Contract { Market, Usdg };

// A read-only call: `name` is the function's name without its parameter list, for error texts.
template <class R>
struct Read {
  std::string_view name;
  Contract contract;
  Bytes calldata;
  R (*decode)(abi::Decoder& decoder);
};

// Decodes return data of a read. Throws NodeError::Chain: empty data (a call to an address
// without code answers "0x") and data too short for the layout fail; bytes after it are ignored.
template <class R>
R decode_result(const Read<R>& read, ByteView data);

namespace detail {
// Throws the no-data error of `name` when `data` is empty.
void require_return_data(std::string_view name, ByteView data);
[[noreturn]] void throw_decode_failure(std::string_view name, const abi::DecodeError& error);
}  // namespace detail

template <class R>
R decode_result(const Read<R>& read, ByteView data) {
  detail::require_return_data(read.name, data);
  abi::Decoder decoder(data);
  try {
    return read.decode(decoder);
  } catch (const abi::DecodeError& error) {
    detail::throw_decode_failure(read.name, error);
  }
}

// Calldata of a transaction to the market contract, and to the USDG token.
struct MarketCall {
  Bytes calldata;
};
struct TokenCall {
  Bytes calldata;
};

struct MarketOrder {
  Address owner;
  U256 price;
  std::uint64_t duration = 0;  // base periods
  std::uint64_t shard_bytes = 0;
  std::uint32_t k = 0;
  std::uint32_t n = 0;
  U256 per_check;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;

  friend bool operator==(const MarketOrder&, const MarketOrder&) = default;
};

struct MarketSlot {
  Hash root{};
  std::uint64_t leaf_count = 0;
  Address provider;  // all zero while the slot is unmatched
  std::uint8_t status = 0;
  U256 collateral;
  std::uint64_t first_period = 0;
  std::uint64_t last_proof_period = 0;
  std::uint64_t last_miss_period = 0;

  friend bool operator==(const MarketSlot&, const MarketSlot&) = default;
};

struct MarketOffer {
  U256 price;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;
  std::uint32_t tolerance_bps = 0;
  bool auto_match = false;
  bool active = false;
  Bytes endpoint;  // the endpoint text's bytes as stored, meant to be UTF-8

  friend bool operator==(const MarketOffer&, const MarketOffer&) = default;
};

// The order ids and slot indices of a dataset, paired by position.
struct DatasetSlots {
  std::vector<std::uint64_t> order_ids;
  std::vector<std::uint32_t> slots;

  friend bool operator==(const DatasetSlots&, const DatasetSlots&) = default;
};

struct Challenge {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t first_leaf = 0;
  std::uint32_t leaf_count = 0;
  std::uint64_t deadline = 0;
  std::uint8_t status = 0;

  friend bool operator==(const Challenge&, const Challenge&) = default;
};

namespace calls {

// Reads of the market.
Read<std::uint64_t> genesis();
Read<std::uint64_t> period_len();
Read<std::uint64_t> window_len();
Read<std::array<std::uint64_t, 3>> step_timing(std::uint64_t step);
Read<MarketOrder> get_order(std::uint64_t order_id);
Read<MarketSlot> get_slot(std::uint64_t order_id, std::uint32_t slot);
Read<MarketOffer> get_offer(const Address& provider);
Read<std::array<Hash, 2>> public_key(std::uint64_t order_id);
Read<Hash> period_seed(std::uint64_t period);
Read<U256> reward_pool(std::uint64_t order_id, std::uint64_t check);
Read<DatasetSlots> dataset_slots(const Address& owner, const Address& provider, std::uint64_t period,
                                 std::uint64_t step);
Read<bool> proven(const Address& owner, const Address& provider, std::uint64_t period, std::uint64_t step);
Read<Challenge> get_challenge(std::uint64_t challenge_id);
// The id the challenge would get, from an eth_call of the same calldata as `open_retrieval`.
Read<std::uint64_t> open_retrieval_id(std::uint64_t order_id, std::uint32_t slot, std::uint64_t first_leaf,
                                      std::uint32_t leaf_count);

// Reads of the token.
Read<U256> balance_of(const Address& account);
Read<U256> allowance(const Address& owner, const Address& spender);

// Writes to the market.
MarketCall post_offer(const U256& price, std::uint64_t capacity_bytes, std::uint64_t max_duration,
                      std::uint32_t tolerance_bps, bool auto_match, std::string_view endpoint);
MarketCall withdraw_offer();
MarketCall match_slot(std::uint64_t order_id, std::uint32_t slot, const U256& amount, std::uint64_t value,
                      std::span<const Hash> first_list, std::span<const Hash> second_list);
// The lists go out exactly as given: their lengths are not checked against each other or k.
MarketCall place_order(const U256& price, std::uint64_t duration, std::uint64_t shard_bytes, std::uint32_t k,
                       std::span<const Hash> shard_roots, std::span<const std::uint64_t> leaf_counts,
                       ByteView sealed_manifest);
MarketCall cancel_order(std::uint64_t order_id);
MarketCall mark_public(std::uint64_t order_id, const Hash& file_key);
MarketCall open_period(std::uint64_t period);
MarketCall submit_proof(const Address& owner, std::uint64_t period, std::uint64_t step, ByteView proof,
                        std::uint64_t receipt_points, ByteView receipt_signature);
MarketCall settle_rewards(std::uint64_t order_id, std::uint64_t check);
MarketCall withdraw_collateral(std::uint64_t order_id, std::uint32_t slot);
MarketCall report_missed_proof(const Address& owner, const Address& provider, std::uint64_t period,
                               std::uint64_t step);
MarketCall open_retrieval(std::uint64_t order_id, std::uint32_t slot, std::uint64_t first_leaf,
                          std::uint32_t leaf_count);
MarketCall answer_retrieval(std::uint64_t challenge_id, ByteView leaves, std::span<const Hash> proof_nodes);
MarketCall report_missed_retrieval(std::uint64_t challenge_id);

// Writes to the token.
TokenCall approve(const Address& spender, const U256& amount);
TokenCall transfer(const Address& recipient, const U256& amount);
TokenCall mint(const Address& recipient, const U256& amount);

}  // namespace calls

}  // namespace vortan::chain
