// The owner's side of an order in the database: the upload queue (`pending_uploads`), the orders
// this node placed (`local_files`) and the deliveries of shards to providers (`shard_assignments`).
// Each operation runs one statement on a connection of the pool, committed on its own; nothing
// here keeps state, reads a clock or checks a value (the tables' CHECK lists refuse bad statuses
// and states). Times are the caller's. Every failure is NodeError (kind Db). Safe from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/runtime/task.hpp"
#include "store/db/pool.hpp"

namespace vortan::features::orders::repo {

struct PendingUpload {
  std::int64_t id = 0;
  std::string path;
  std::string name;
  std::int64_t folder = 0;  // anything but 0 is a folder
  std::int64_t size = 0;
  std::int64_t k = 0;
  std::string price;
  std::int64_t duration = 0;  // periods
  std::string status;
  std::int64_t percent = 0;
  std::optional<std::string> error;
  // The prepared result, written and cleared as a whole.
  std::optional<std::int64_t> plaintext_len;
  std::optional<std::string> roots;        // compact JSON array of "0x" root texts, slot order
  std::optional<std::string> leaf_counts;  // compact JSON array of counts, slot order
  std::optional<db::Bytes> manifest;
  std::optional<std::string> tx_hash;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> tx_nonce;  // the nonce tx_hash was signed with, when the node chose it
  // The hashes (space-separated) of the transactions of the same nonce that tx_hash replaced.
  std::optional<std::string> earlier_tx;
  // The browser wallet's next nonce when the placement was last handed to it: until the wallet has
  // used that nonce, a request that ended without a hash may still be sent from the wallet.
  std::optional<std::int64_t> wallet_nonce;
  // The account wallet_nonce is counted in: the one the request was made from.
  std::optional<std::string> wallet_account;

  friend bool operator==(const PendingUpload&, const PendingUpload&) = default;
};

struct NewPendingUpload {
  std::string path;
  std::string name;
  bool folder = false;
  std::int64_t size = 0;
  std::int64_t k = 0;
  std::string price;
  std::int64_t duration = 0;
  std::string status;
};

struct LocalFile {
  std::int64_t order_id = 0;
  std::string name;
  std::int64_t size = 0;
  std::optional<std::string> staging_dir;  // none once the folder is removed
  std::int64_t created_at = 0;

  friend bool operator==(const LocalFile&, const LocalFile&) = default;
};

// One delivery of a shard as list_assignments reads it.
struct Assignment {
  std::int64_t slot = 0;
  std::string provider;
  std::string state;
  std::int64_t sent_at = 0;
  std::int64_t deadline = 0;
  std::int64_t attempts = 0;  // sends of the shard to this provider that came to nothing

  friend bool operator==(const Assignment&, const Assignment&) = default;
};

struct ShardAssignment {
  std::int64_t order_id = 0;
  std::int64_t slot = 0;
  std::string provider;
  std::string state;
  std::int64_t sent_at = 0;
  std::int64_t deadline = 0;
  std::int64_t attempts = 0;
};

// Pending uploads. A write to an id no row has succeeds and changes nothing.
//
// The new row's id (ids grow and are never reused); percent 0, created and updated at `now`.
runtime::Task<std::int64_t> insert_pending_upload(db::Pool pool, NewPendingUpload upload, std::int64_t now);
runtime::Task<std::optional<PendingUpload>> get_pending_upload(db::Pool pool, std::int64_t id);
// Newest first.
runtime::Task<std::vector<PendingUpload>> list_pending_uploads(db::Pool pool);
// The oldest row waiting.
runtime::Task<std::optional<PendingUpload>> next_waiting(db::Pool pool);
// Status and error together: no error clears an earlier one.
runtime::Task<void> set_upload_status(db::Pool pool, std::int64_t id, std::string status,
                                      std::optional<std::string> error, std::int64_t now);
runtime::Task<void> set_percent(db::Pool pool, std::int64_t id, std::int64_t percent, std::int64_t now);
// The prepared result, and percent 100; status and tx_hash stay.
runtime::Task<void> set_prepared(db::Pool pool, std::int64_t id, std::int64_t plaintext_len, std::string roots,
                                 std::string leaf_counts, db::Bytes manifest, std::int64_t now);
// The nonce, the replaced hashes and the wallet's nonce are cleared with it.
runtime::Task<void> set_tx_hash(db::Pool pool, std::int64_t id, std::optional<std::string> tx_hash, std::int64_t now);
// The hashes a coming replacement of tx_hash supersedes.
runtime::Task<void> set_earlier_tx(db::Pool pool, std::int64_t id, std::string earlier, std::int64_t now);
// The nonce of tx_hash, once it is learnt from the chain.
runtime::Task<void> set_tx_nonce(db::Pool pool, std::int64_t id, std::int64_t nonce, std::int64_t now);
// The hash and nonce of a transaction about to be handed out, together; the wallet's nonce is
// and its account are cleared, the wallet having handed its transaction over.
runtime::Task<void> set_sent_tx(db::Pool pool, std::int64_t id, std::string tx_hash, std::optional<std::int64_t> nonce,
                                std::int64_t now);
// The browser wallet's nonce of the placement handed to it, with the account it is counted in;
// none once its request is settled.
runtime::Task<void> set_wallet_nonce(db::Pool pool, std::int64_t id, std::optional<std::int64_t> nonce,
                                     std::optional<std::string> account, std::int64_t now);
// Clears the prepared result, tx_hash, tx_nonce, earlier_tx, wallet_nonce and wallet_account,
// percent back to 0;
// status and error stay.
runtime::Task<void> reset_prepared(db::Pool pool, std::int64_t id, std::int64_t now);
runtime::Task<void> delete_pending_upload(db::Pool pool, std::int64_t id);
// The uploads that failed before their order was sent because the chain could not be reached, to
// be taken up again once it answers; oldest first.
runtime::Task<void> mark_failed_offline(db::Pool pool, std::int64_t id);
runtime::Task<void> forget_failed_offline(db::Pool pool, std::int64_t id);
runtime::Task<std::vector<std::int64_t>> list_failed_offline(db::Pool pool);

// Local files; rows are never deleted.
//
// Replaces an existing row of the order whole, created_at included.
runtime::Task<void> insert_local_file(db::Pool pool, std::int64_t order_id, std::string name, std::int64_t size,
                                      std::string staging_dir, std::int64_t now);
runtime::Task<std::optional<LocalFile>> get_local_file(db::Pool pool, std::int64_t order_id);
// Highest order id first.
runtime::Task<std::vector<LocalFile>> list_local_files(db::Pool pool);
runtime::Task<void> clear_staging_dir(db::Pool pool, std::int64_t order_id);

// Shard assignments, keyed by order, slot and provider; rows are never deleted.
//
// In no particular order.
runtime::Task<std::vector<Assignment>> list_assignments(db::Pool pool, std::int64_t order_id);
// The orders with a shard delivery under way (an assignment 'sending' or 'sent').
runtime::Task<std::set<std::int64_t>> orders_sending_shards(db::Pool pool);
// Every send left 'sending' by a run that ended becomes 'retry', due at `now`.
runtime::Task<void> resume_sends(db::Pool pool, std::int64_t now);
// An existing row of the key takes the new state, sent_at, deadline and attempts.
runtime::Task<void> upsert_assignment(db::Pool pool, ShardAssignment assignment);
// sent_at and deadline stay.
runtime::Task<void> set_assignment_state(db::Pool pool, std::int64_t order_id, std::int64_t slot,
                                         std::string provider, std::string state);

}  // namespace vortan::features::orders::repo
