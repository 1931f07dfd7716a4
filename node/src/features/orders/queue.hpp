// The upload queue: uploads started, cancelled, retried and removed at the user's word, a file
// placed at once outside the queue, and a placed order's unmatched part cancelled. UploadQueue is
// safe to call from several tasks: each check-and-change holds the service's job map lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/sync.hpp"
#include "features/chain_sync/service.hpp"
#include "features/orders/ports.hpp"
#include "features/orders/repo.hpp"
#include "features/orders/types.hpp"

namespace vortan::features::keys {
class KeysService;
}

namespace vortan::features::orders {

class OrderService;
class OrderPlacement;
struct OrderServicePorts;

// "{whole}.{six decimals} ETH" of wei, truncated; USDG base units with every digit they have, at
// least two decimals and no trailing zero past them, as the window writes every USDG amount.
std::string format_eth(u128 wei);
std::string format_usdg(u128 base_units);

// The upload id of the interface: white space around it, an optional sign, decimal digits in
// the signed 64-bit range; InvalidInput "Invalid upload_id." otherwise.
std::int64_t parse_upload_id(std::string_view text);
// NotFound "This upload is no longer in the list.".
NodeError err_upload_gone();

// The queue of the order service, which owns it; a run goes through the placement.
class UploadQueue {
 public:
  UploadQueue(OrderService& service, OrderPlacement& placement, const OrderServicePorts& ports);
  UploadQueue(const UploadQueue&) = delete;
  UploadQueue& operator=(const UploadQueue&) = delete;

  // The upload queue. Each check-and-change holds the job map's lock; progress events and wake-ups
  // go out after it is released.
  //
  // Checks the request, the backup, the quote, the fee and the wallet's balances, then queues the
  // upload as 'waiting' and wakes the worker. InvalidInput for a bad request; InsufficientFunds
  // when the wallet cannot pay the order or its network fee.
  runtime::Task<UploadView> start_upload(StartUploadRequest request);
  // A queued upload is removed with its staging folder, unless its order transaction is out: then
  // it is kept as failed with its shards (Conflict kSentBeforeCancelText), since its order may be
  // on the chain. A running one is cancelled through its job and waited for (up to 300 reads
  // 100 ms apart). None once the upload is gone; the kept upload's entry when its order waits in
  // the browser wallet, which may still send it: the request is taken back, and the row says so.
  // Conflict for a status that cannot be cancelled, for a run that failed first and for one that
  // did not stop in time.
  runtime::Task<std::optional<UploadView>> cancel_upload(std::int64_t upload_id);
  // A failed or interrupted upload queued again; its preparation is kept when it can be restored.
  runtime::Task<UploadView> retry_upload(std::int64_t upload_id);
  // A failed or interrupted upload removed with its staging folder. Conflict, the row kept with its
  // shards, while its order may still be mined or sent from the browser wallet (kLostKeptText for
  // a transaction the endpoint lost whose nonce is still free).
  runtime::Task<void> remove_upload(std::int64_t upload_id);
  // Runs one upload of a file at once, outside the queue, under its own job; a node stop does not
  // interrupt it. The pipeline's errors after the row is settled.
  runtime::Task<PlacedOrder> place_order_file(PlaceOrderRequest request);
  UploadView upload_view(const repo::PendingUpload& row) const;

  // Cancels the unmatched part of the caller's order on chain and brings the mirror and the staging
  // folder in line at once; the transaction's hash. NotFound "Order not found.", Unauthorized for
  // another owner's order, before anything is sent.
  runtime::Task<std::string> cancel_order(std::uint64_t order_id);

 private:
  OrderService& service_;
  OrderPlacement& placement_;
  db::Pool pool_;
  std::shared_ptr<chain_sync::ChainSyncService> chain_sync_;
  std::shared_ptr<const keys::KeysService> keys_;
  std::shared_ptr<const OrdersChain> chain_;
  std::shared_ptr<const runtime::Clock> clock_;
  runtime::AsyncMutex<JobMap>& jobs_;  // the service's, which guards the running uploads' jobs
};

}  // namespace vortan::features::orders
