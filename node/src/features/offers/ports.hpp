// What the offers feature needs from the chain: who this provider is, the chain id and market (the
// domain of speed receipts), the market's period length, the provider's offer, slots and the
// latest block, the collateral check, and the provider's three contract
// writes, each sent at most once per business key. Implementations are shared by reference
// counting and keep no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/runtime/task.hpp"
#include "features/offers/types.hpp"

namespace vortan::features::offers {

class OffersChain {
 public:
  virtual ~OffersChain() = default;

  // The signing wallet's address; NodeError Coded Locked "No wallet to sign the transaction:
  // create, import or connect one first." without a sender.
  virtual chain::Address provider_address() const = 0;
  virtual std::uint64_t chain_id() const = 0;
  virtual chain::Address market_address() const = 0;

  // Reads; a failure is NodeError Chain with the client's text, an amount above 128 bits Chain
  // "The amount is too large.".
  virtual runtime::Task<std::uint64_t> period_len() const = 0;
  // A provider that never posted reads as an inactive offer.
  virtual runtime::Task<ChainOffer> get_offer(chain::Address provider) const = 0;
  // None when the contract does not know the slot (the read reverts).
  virtual runtime::Task<std::optional<ChainSlot>> get_slot(std::uint64_t order_id, std::uint32_t slot) const = 0;
  // NodeError Chain "Could not read the latest block." when the endpoint gives none.
  virtual runtime::Task<LatestBlock> latest_block() const = 0;
  // The wallet holds `amount` USDG (NodeError Coded InsufficientFunds "Not enough USDG to lock the
  // collateral." else) and the market may take it (approved for 2^256 - 1 when it may not).
  virtual runtime::Task<void> ensure_collateral(U128 amount) const = 0;

  // Writes through the outbox: the transaction hash text once confirmed; a key already confirmed
  // returns its stored hash and sends nothing. Requires: calls with one key never overlap.
  virtual runtime::Task<std::string> post_offer(std::string business_key, OfferInput terms,
                                                chain::Bytes endpoint) const = 0;
  virtual runtime::Task<std::string> withdraw_offer(std::string business_key) const = 0;
  virtual runtime::Task<std::string> match_slot(std::string business_key, MatchSlotCall call) const = 0;
  // Whether the transaction last sent under the key may still be mined (out, neither mined nor
  // gone, or no one can tell): a write of the key that failed is not over yet.
  virtual runtime::Task<bool> write_pending(std::string business_key) const = 0;
  // Whether a transaction sent under the key was mined and did not revert (the outbox row is
  // confirmed).
  virtual runtime::Task<bool> write_confirmed(std::string business_key) const = 0;
};

}  // namespace vortan::features::offers
