// What the missed-proof watch needs from the market contract: the signing wallet's address, the
// contract's timing, whether a check was proven, how many slots a check's dataset holds, and the
// owner's report of a missed proof. The watch keeps its own record of the reports it sent, so the
// port sends directly and keeps nothing. Implementations are shared by reference counting and keep
// no state between calls.
#pragma once

#include <cstdint>
#include <string>

#include "base/runtime/task.hpp"
#include "features/proofs/types.hpp"

namespace vortan::features::slashing_watch {

class SlashingChain {
 public:
  virtual ~SlashingChain() = default;

  // "0x" and 40 lower-case hex digits; NodeError Coded Locked "No wallet to sign the transaction:
  // create, import or connect one first." without a sender.
  virtual std::string signer_address() const = 0;

  // Reads; a failure is NodeError Chain with the client's text. Address texts are 40 hex digits
  // with or without "0x"; anything else is NodeError InvalidInput "Invalid address." before any
  // call is made.
  //
  // genesis(), periodLen(), windowLen() in this order; the first failure ends the read.
  virtual runtime::Task<proofs::ChainTiming> timing() const = 0;
  virtual runtime::Task<bool> proven(std::string owner, std::string provider, std::uint64_t period,
                                     std::uint64_t step) const = 0;
  // The number of order ids in the check's dataset.
  virtual runtime::Task<std::uint64_t> dataset_slots(std::string owner, std::string provider, std::uint64_t period,
                                                     std::uint64_t step) const = 0;

  // Sends the report and waits for its receipt: the transaction hash, "0x" and 64 lower-case hex
  // digits. The sender's errors pass through unchanged.
  virtual runtime::Task<std::string> report_missed_proof(std::string owner, std::string provider,
                                                         std::uint64_t period, std::uint64_t step) const = 0;
};

}  // namespace vortan::features::slashing_watch
