// The upload worker's steps: what a node start finds left unfinished, the placements an earlier
// run left looked up again, and the oldest waiting upload run and settled. UploadWorker is safe to
// call from several tasks; the upload worker (tasks.hpp) takes one upload at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/cancel.hpp"
#include "base/runtime/sync.hpp"
#include "features/orders/ports.hpp"
#include "features/orders/repo.hpp"
#include "features/orders/types.hpp"

namespace vortan::features::orders {

class OrderService;
class OrderPlacement;
class UploadQueue;
struct OrderServicePorts;

// The worker of the order service, which owns it; a run goes through the placement, a retry
// through the queue.
class UploadWorker {
 public:
  UploadWorker(OrderService& service, OrderPlacement& placement, UploadQueue& queue, const OrderServicePorts& ports);
  UploadWorker(const UploadWorker&) = delete;
  UploadWorker& operator=(const UploadWorker&) = delete;

  // Node start, before any task: every upload left waiting, preparing, waiting for MetaMask, or
  // placing without a transaction becomes 'interrupted' with its staging folder removed.
  runtime::Task<void> interrupt_unfinished();
  runtime::Task<void> mark_interrupted(const repo::PendingUpload& row);
  // Each upload not running whose transaction is out (left placing, failed or interrupted) is
  // looked up: recorded when the order is on chain, made placeable again when its transaction can
  // no longer be mined (reverted, or its nonce held by another), kept with its hash and its
  // preparation while it may still be mined. The worker runs it on every round, so a placement
  // mined late is noticed without the user.
  runtime::Task<void> resume_placing(runtime::CancelToken token, std::uint32_t attempts);
  // Puts back in the queue the uploads that failed, before anything was sent, because the chain
  // could not be reached, once it answers again (resume_placing does so first).
  runtime::Task<void> retry_failed_offline();
  // Takes the oldest waiting upload, runs it and settles it; false when nothing waited.
  runtime::Task<bool> process_next_upload(runtime::CancelToken token);

 private:
  OrderService& service_;
  OrderPlacement& placement_;
  UploadQueue& queue_;
  db::Pool pool_;
  std::shared_ptr<const OrdersChain> chain_;
  runtime::AsyncMutex<JobMap>& jobs_;  // the service's, which guards the running uploads' jobs

  // A row whose request to the browser wallet ended without a hash, settled once the wallet can no
  // longer send it: recorded when its order came, else 'failed' with nothing paid.
  runtime::Task<void> settle_wallet_request(const repo::PendingUpload& listed);
  // A row none of whose transactions or requests can ever place its order: no hash or nonce kept,
  // and 'failed', saying whether a reverted one paid its gas (`mined`), its preparation kept.
  runtime::Task<void> mark_never_placed(const repo::PendingUpload& row, bool mined = false);
  // `pending_message`: what the row says while its order is not on chain (why it waits).
  runtime::Task<void> record_or_keep(const repo::PendingUpload& row, std::optional<std::uint64_t> order_id,
                                     std::optional<std::string> pending_message = std::nullopt);
  runtime::Task<bool> finish_upload(const repo::PendingUpload& row, const UploadJob& job,
                                    std::optional<PlacementOutcome> outcome, std::exception_ptr failure,
                                    const runtime::CancelToken& token);
};

}  // namespace vortan::features::orders
