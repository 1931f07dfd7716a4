// The placement of one upload: its preparation (encrypted, split into shards, their trees built),
// its order sent through the wallet and awaited, and the order recorded; and what became of a
// placement an earlier run left. OrderPlacement is safe to call from several tasks, one run per row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "features/chain_sync/service.hpp"
#include "features/orders/ports.hpp"
#include "features/orders/repo.hpp"
#include "features/orders/types.hpp"

namespace vortan::features::keys {
class KeysService;
}

namespace vortan::features::orders {

class OrderService;
struct OrderServicePorts;

// Coded "Rejected in MetaMask." (Unauthorized).
NodeError err_rejected_in_metamask();

// The placement steps of the order service, which owns it and gives it the quotes, the staging
// folders and the progress events.
class OrderPlacement {
 public:
  OrderPlacement(const OrderService& service, const OrderServicePorts& ports);
  OrderPlacement(const OrderPlacement&) = delete;
  OrderPlacement& operator=(const OrderPlacement&) = delete;

  // The pipeline of one upload, from its row to the order placed and recorded (the row deleted).
  // Resumes from what an earlier run left: a stored transaction is looked up before anything else
  // and never placed a second time while it may still be mined; a complete stored preparation is
  // not prepared again. Never writes 'failed': the caller settles the row. Requires: one run per
  // row at a time (each running upload has exactly one job).
  runtime::Task<PlacementOutcome> run_upload(repo::PendingUpload row, UploadJob job, runtime::CancelToken stop);
  // Status (error cleared) and then the progress event; no event when the write fails.
  runtime::Task<void> set_status_and_emit(std::int64_t upload_id, std::string status, std::uint8_t percent);

  // Recording. The order, its slots and the local file written from what this node knows, without
  // waiting for the chain follower; a failed mirror write is logged and the local file still
  // written. Database errors of the local file pass through.
  runtime::Task<void> record_placed_order(const PreparedUpload& prepared, const repo::PendingUpload& pending,
                                          std::uint64_t order_id);
  // Records, then deletes the pending upload; a failed recording keeps it.
  runtime::Task<void> finish_placed_order(const PreparedUpload& prepared, const repo::PendingUpload& pending,
                                          std::uint64_t order_id);
  // Up to `attempts` (at least 1) lookups 500 ms apart; a failed lookup is logged and retried. The
  // cancelled error when `cancel` fires during a pause; Pending after the last attempt.
  runtime::Task<PlacementStatus> read_order_receipt(std::string tx_hash, runtime::CancelToken cancel,
                                                    std::uint32_t attempts);


  // What became of an earlier placement.
  //
  // What became of the row's transaction (looked up unless `looked_up` says), one that can never
  // be mined (its nonce held by another) as Reverted.
  runtime::Task<PlacementStatus> settled_status(const repo::PendingUpload& row,
                                                std::optional<PlacementStatus> looked_up = std::nullopt);
  // Whether the endpoint knows none of the row's transactions while their nonce (known to the
  // node) is still free: lost, so a replacement of that nonce is the only way on. False when a
  // lookup fails, the nonce is not known or the wallet is a browser wallet (it picks its nonces).
  runtime::Task<bool> placement_lost(const repo::PendingUpload& row);
  // Whether the endpoint knows none of the row's transactions; false when a lookup fails.
  runtime::Task<bool> placement_unknown(const repo::PendingUpload& row);
  // The nonce of the row's transaction read from the chain and stored, for a wallet that chose it
  // itself; none while the endpoint does not know the transaction.
  runtime::Task<std::optional<std::int64_t>> learn_nonce(const repo::PendingUpload& row);
  // What became of a placement whose nonce another transaction took: the order of this wallet
  // with the row's manifest (the same order sent again from the browser wallet under another
  // hash), else dead; for a browser wallet dead only once the mirror has read up to the chain's
  // head, and pending until then.
  runtime::Task<PlacementStatus> taken_by_another(const repo::PendingUpload& row);
  // The order of the account asked (request_account) in the mirror whose manifest is the row's,
  // as Placed; Pending when the mirror or the wallet cannot be read; none when there is no such
  // order.
  runtime::Task<std::optional<PlacementStatus>> placed_in_mirror(const repo::PendingUpload& row);
  // The account a browser wallet's request was made from (the wallet's account now for a row noted
  // without one).
  runtime::Task<std::string> request_account(const repo::PendingUpload& row);
  // Whether the mirror has read every block up to the chain's head; false when either is unknown.
  runtime::Task<bool> mirror_at_head();
  // Whether the account asked has sent a transaction at or past the row's wallet_nonce (pending
  // ones counted); true when the count cannot be read.
  runtime::Task<bool> wallet_sent_since(const repo::PendingUpload& row);
  // What became of a placement handed to the browser wallet whose request ended without a hash
  // (the row's wallet_nonce): Placed once its order is in the mirror; Reverted once the wallet has
  // used that nonce and the mirror, read up to the head, holds no such order; Pending until then
  // (also when the chain cannot be read), since the wallet may still send it.
  runtime::Task<PlacementStatus> wallet_request_status(const repo::PendingUpload& row);
  // The text a kept row shows after `base`: why it is kept while the wallet may still send it.
  static std::string kept_for_wallet(const repo::PendingUpload& row, std::string base);

 private:
  const OrderService& service_;
  db::Pool pool_;
  std::shared_ptr<chain_sync::ChainSyncService> chain_sync_;
  std::shared_ptr<const keys::KeysService> keys_;
  std::shared_ptr<const OrdersChain> chain_;
  std::shared_ptr<const runtime::Clock> clock_;

  runtime::Task<PreparedUpload> prepare(const repo::PendingUpload& row, const UploadJob& job,
                                        const runtime::CancelToken& stop);
  // Whether the endpoint knows the transaction, waiting in its pool or mined; false when the
  // lookup fails or another account sent it.
  runtime::Task<bool> in_pool_or_mined(const std::string& tx_hash) const;
  runtime::Task<PlacementOutcome> await_placement(const PreparedUpload& prepared, const repo::PendingUpload& row,
                                                  std::string tx_hash, const runtime::CancelToken& stop);
};

}  // namespace vortan::features::orders
