// The provider's view of the market as the offers feature reads and writes it: its offer, an order,
// a slot with its status, the latest block, the terms it posts and the
// content of a slot match; the figures of an offer preview and a stored speed receipt. Amounts
// that the contract keeps as uint256 travel here as unsigned 128-bit integers. Plain values; safe
// to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/types.hpp"

namespace vortan::features::offers {

using U128 = chain::U128;

// The contract's status byte: 0 Open, 1 Matched, 2 Terminated, 3 Cancelled, 4 Withdrawn, 5 and up
// Unknown.
enum class SlotStatus { Open, Matched, Terminated, Cancelled, Withdrawn, Unknown };

SlotStatus slot_status_of_byte(std::uint8_t status);

struct ChainOffer {
  U128 price = 0;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;  // base periods
  std::uint32_t tolerance_bps = 0;
  bool auto_match = false;
  bool active = false;
  chain::Bytes endpoint;  // the endpoint text that the provider posted

  friend bool operator==(const ChainOffer&, const ChainOffer&) = default;
};

struct ChainOrder {
  chain::Address owner;
  U128 price = 0;
  std::uint64_t duration = 0;  // base periods
  std::uint64_t step = 0;      // base periods between two checks
  std::uint64_t checks = 0;
  U128 per_check = 0;
  std::uint64_t shard_bytes = 0;
  std::uint32_t k = 0;
  std::uint32_t n = 0;

  friend bool operator==(const ChainOrder&, const ChainOrder&) = default;
};

struct ChainSlot {
  chain::Hash root{};  // the shard's Merkle root, fixed when the order was placed
  std::uint64_t leaf_count = 0;
  chain::Address provider;
  SlotStatus status = SlotStatus::Open;
  U128 collateral = 0;
  std::uint64_t first_period = 0;
  std::uint64_t last_proof_period = 0;
  std::uint64_t last_miss_period = 0;

  friend bool operator==(const ChainSlot&, const ChainSlot&) = default;
};

struct LatestBlock {
  std::uint64_t number = 0;
  chain::Hash hash{};
};

// The terms a provider posts.
struct OfferInput {
  U128 price = 0;  // USDG base units per 10^12 bytes per 30 days
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;  // base periods
  std::uint32_t tolerance_bps = 0;
  bool auto_match = false;

  friend bool operator==(const OfferInput&, const OfferInput&) = default;
};

// A slot match: the collateral locked, the block whose hash chose the check leaves, and those
// leaves with their multiproof in the order they were produced.
struct MatchSlotCall {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  U128 collateral = 0;
  std::uint64_t block_number = 0;
  std::vector<chain::Hash> leaves;
  std::vector<chain::Hash> proof;
};

// The figures of an offer preview, as decimal text: what a slot of the full duration locks, and
// the provider's income over that duration in the worst and the best case.
struct OfferEstimate {
  std::string collateral;
  std::string revenue_min;
  std::string revenue_max;

  friend bool operator==(const OfferEstimate&, const OfferEstimate&) = default;
};

// A stored speed receipt: the best one an owner signed for one check.
struct ReceivedReceipt {
  std::string owner;
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  std::uint64_t points = 0;
  std::vector<std::uint8_t> signature;

  friend bool operator==(const ReceivedReceipt&, const ReceivedReceipt&) = default;
};

}  // namespace vortan::features::offers
