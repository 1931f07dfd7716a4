// What the storage proofs need from outside: the market contract (`ProofsChain`: timing, seeds,
// datasets, proven checks, slots, reward pools and the five proof writes, each sent at most once
// per business key), the node's mirror of the market's events (`SlotMirror`: the provider's slots,
// each order's slots and its settled checks as the events left them, read without a request to
// the endpoint) and the prover program
// (`Prover`). Implementations are shared by reference
// counting and keep no state between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/runtime/task.hpp"
#include "chain/types.hpp"
#include "features/offers/types.hpp"
#include "features/proofs/types.hpp"

namespace vortan::features::proofs {

class ProofsChain {
 public:
  virtual ~ProofsChain() = default;

  // The signing wallet's address; NodeError Coded Locked "No wallet to sign the transaction:
  // create, import or connect one first." without a sender.
  virtual chain::Address signer_address() const = 0;

  // Reads; a failure is NodeError Chain with the client's text.
  // genesis(), periodLen(), windowLen() in this order; the first failure ends the read.
  virtual runtime::Task<ChainTiming> timing() const = 0;
  virtual runtime::Task<core::Digest> period_seed(std::uint64_t period) const = 0;
  // The two arrays paired by position, as many pairs as the shorter one holds.
  virtual runtime::Task<std::vector<DatasetSlot>> dataset_slots(chain::Address owner, chain::Address provider,
                                                                std::uint64_t period, std::uint64_t step) const = 0;
  virtual runtime::Task<bool> proven(chain::Address owner, chain::Address provider, std::uint64_t period,
                                     std::uint64_t step) const = 0;
  // None when the contract refuses the read.
  virtual runtime::Task<std::optional<offers::ChainSlot>> get_slot(std::uint64_t order_id,
                                                                   std::uint32_t slot) const = 0;
  // NodeError Chain "The reward pool is too large." above 2^128 - 1.
  virtual runtime::Task<chain::U128> reward_pool(std::uint64_t order_id, std::uint64_t check) const = 0;

  // Writes through the outbox: the transaction hash text once confirmed; a key already confirmed
  // returns its stored hash and sends nothing. Requires: calls with one key never overlap.
  virtual runtime::Task<std::string> open_period(std::string business_key, std::uint64_t period) const = 0;
  virtual runtime::Task<std::string> submit_proof(std::string business_key, chain::Address owner,
                                                  std::uint64_t period, std::uint64_t step, chain::Bytes proof,
                                                  std::uint64_t receipt_points,
                                                  chain::Bytes receipt_signature) const = 0;
  virtual runtime::Task<std::string> settle_rewards(std::string business_key, std::uint64_t order_id,
                                                    std::uint64_t check) const = 0;
  virtual runtime::Task<std::string> withdraw_collateral(std::string business_key, std::uint64_t order_id,
                                                         std::uint32_t slot) const = 0;
  virtual runtime::Task<std::string> report_missed_proof(std::string business_key, chain::Address owner,
                                                         chain::Address provider, std::uint64_t period,
                                                         std::uint64_t step) const = 0;
};

class SlotMirror {
 public:
  virtual ~SlotMirror() = default;

  // Every slot the mirror holds as matched to `provider` at some time (its provider is that
  // address), by (order id, slot), in one read of the node's database. A slot the mirror has not
  // yet seen matched to it is missing. NodeError Db on failure.
  virtual runtime::Task<std::map<std::pair<std::uint64_t, std::uint32_t>, offers::ChainSlot>> slots_of(
      chain::Address provider) const = 0;
  // Every slot of the order the mirror holds, open ones included (their provider the zero
  // address), by slot number; empty while it does not hold the order. NodeError Db on failure.
  virtual runtime::Task<std::map<std::uint32_t, offers::ChainSlot>> order_slots(std::uint64_t order_id) const = 0;
  // The checks of the order whose reward pool the mirrored settlements have shared out: a pool
  // the contract empties for good, so that no read is needed for them. NodeError Db on failure.
  virtual runtime::Task<std::set<std::uint64_t>> settled_checks(std::uint64_t order_id) const = 0;
};

class Prover {
 public:
  virtual ~Prover() = default;
  // One proof of the input's dataset under its seed. NodeError Prover, Io or Coded WslRequired (see
  // prover.hpp).
  virtual runtime::Task<ProofOut> prove(ProveInput input) const = 0;
};

}  // namespace vortan::features::proofs
