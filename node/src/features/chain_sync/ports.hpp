// What chain sync needs from the chain: the event source through which the event pass and the
// wallet's transfer scan read blocks, logs and the contract's current view of orders, slots and
// offers. Implementations are safe to call from several tasks at once; none keeps state between
// calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/task.hpp"
#include "chain/types.hpp"
#include "features/chain_sync/repo.hpp"

namespace vortan::features::chain_sync {

using chain::Address;
using chain::Log;

// The contract's current view of one slot. Addresses are "0x" and 40 lower-case hex digits, the
// root "0x" and 64, the collateral decimal text.
struct ContractSlot {
  std::string root;
  std::uint64_t leaf_count = 0;
  std::optional<std::string> provider;  // none while the contract reports the zero address
  std::uint8_t status = 0;
  std::string collateral;
  std::uint64_t first_period = 0;
  std::uint64_t last_proof_period = 0;
  std::uint64_t last_miss_period = 0;

  friend bool operator==(const ContractSlot&, const ContractSlot&) = default;
};

// One slot of one order.
struct SlotKey {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;

  friend bool operator==(const SlotKey&, const SlotKey&) = default;
};

// Every failure is a NodeError::Chain with the transport's, endpoint's or decoder's text; nothing
// is logged here, and nothing is retried but the reads of a batch that the endpoint left
// unanswered.
class EventSource {
 public:
  virtual ~EventSource() = default;

  // The latest block number.
  virtual runtime::Task<std::uint64_t> block_number() const = 0;
  // Every log of the market contract in blocks from..to (both included), in the endpoint's order.
  // An endpoint that refuses the range (too many blocks, too many results) fails it with an error
  // that chain::refused_request accepts.
  virtual runtime::Task<std::vector<Log>> market_logs(std::uint64_t from, std::uint64_t to) const = 0;
  // The block's timestamp in seconds; "Block {n} not found." for a block the endpoint lacks.
  virtual runtime::Task<std::uint64_t> block_time(std::uint64_t block) const = 0;
  virtual runtime::Task<OrderTerms> get_order(std::uint64_t order_id) const = 0;
  virtual runtime::Task<ContractSlot> get_slot(std::uint64_t order_id, std::uint32_t slot) const = 0;
  // What get_slot gives for each key, in the order of `keys`; all or nothing. The reads may go to
  // the endpoint together rather than one by one.
  virtual runtime::Task<std::vector<ContractSlot>> get_slots(std::vector<SlotKey> keys) const = 0;
  virtual runtime::Task<OfferTerms> get_offer(Address provider) const = 0;
  // The token's Transfer logs in blocks from..to in which the wallet sends or receives, by block
  // and log index, each log once. All or nothing.
  virtual runtime::Task<std::vector<Log>> transfer_logs(Address token, Address wallet, std::uint64_t from,
                                                        std::uint64_t to) const = 0;
};

}  // namespace vortan::features::chain_sync
