// Speed receipts: after a download, the owner signs for each provider that delivered among the
// first k an EIP-712 `SpeedReceipt` naming one check of its contract and the points of that check
// (its deliveries to this owner within the check, counted from 1), records it in
// `receipts_signed` and sends it to the provider, which carries the points in its proof. Both
// sides build the digest with speed_receipt_digest. ReceiptService is shared by every download;
// its steps may run from several tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/runtime/clock.hpp"
#include "base/runtime/sync.hpp"
#include "base/runtime/task.hpp"
#include "chain/types.hpp"
#include "features/receipts/ports.hpp"
#include "store/db/pool.hpp"

namespace vortan::features::wallet {
class WalletState;
}

namespace vortan::features::receipts {

// The checks of a slot's contract: base periods first_period + i · step for i below checks.
struct CheckSchedule {
  std::uint64_t first_period = 0;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
};

struct SpeedReceipt {
  chain::Address owner;
  chain::Address provider;
  std::uint64_t period = 0;  // the base period of the receipted check
  std::uint64_t step = 0;
  std::uint64_t points = 0;
};

// The EIP-712 hash of the receipt under the domain {name "Vortan", version "1", chain id, the
// market as verifying contract}.
chain::Hash speed_receipt_digest(std::uint64_t chain_id, const chain::Address& market, const SpeedReceipt& receipt);

class ReceiptService {
 public:
  ReceiptService(db::Pool db, std::shared_ptr<wallet::WalletState> wallet, std::shared_ptr<const ReceiptsChain> chain,
                 std::shared_ptr<const ReceiptSender> sender, std::shared_ptr<const runtime::Clock> clock);

  // Signs, records and sends the receipt of the provider's latest check that is not the
  // contract's last, with the points of the last one signed for it plus one. The row is written
  // before the send and stays when the send fails. Throws NodeError: NotReady "Signing speed
  // receipts needs an unlocked wallet." or "No check of this contract can carry a speed receipt
  // now.", Chain (the timing read; "The market reports a zero period length."), InvalidInput
  // "Invalid address.", Db, and the sender's errors.
  runtime::Task<void> issue_receipt(std::string provider, std::string endpoint, CheckSchedule schedule);

 private:
  // The current base period; the contract's timing is read once per service and kept.
  runtime::Task<std::uint64_t> current_period();

  db::Pool db_;
  std::shared_ptr<wallet::WalletState> wallet_;
  std::shared_ptr<const ReceiptsChain> chain_;
  std::shared_ptr<const ReceiptSender> sender_;
  std::shared_ptr<const runtime::Clock> clock_;
  // (genesis, period length) after the first successful read.
  runtime::AsyncMutex<std::optional<std::pair<std::uint64_t, std::uint64_t>>> timing_;
};

}  // namespace vortan::features::receipts
