// What the speed-receipt step needs from outside the feature: the market's timing, chain id and
// address, and the delivery of a receipt to a provider over vortan/1. Implementations are safe to
// call from several tasks at once and keep no state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/runtime/task.hpp"
#include "chain/types.hpp"

namespace vortan::features::receipts {

class ReceiptsChain {
 public:
  virtual ~ReceiptsChain() = default;

  // (genesis, period length) as the market reports them, unchecked; Chain with the client's text.
  virtual runtime::Task<std::pair<std::uint64_t, std::uint64_t>> timing() const = 0;
  // From the configuration, without a call.
  virtual std::uint64_t chain_id() const = 0;
  virtual chain::Address market_address() const = 0;
};

class ReceiptSender {
 public:
  virtual ~ReceiptSender() = default;

  // One receipt request to the provider at the endpoint text. Throws NodeError: the endpoint
  // parser's and the transport's errors, Network with the provider's `err` (or "") when it refuses.
  virtual runtime::Task<void> send_receipt(std::string endpoint, std::string owner, std::uint64_t period,
                                           std::uint64_t step, std::uint64_t points, std::string signature) const = 0;
};

}  // namespace vortan::features::receipts
