/*
 * Turns calls of the order code into SQL on the pool and turns the rows read back into plain
 * structs. The functions outside the unnamed namespace hand pool.run a lambda that captures
 * nothing, so what a statement needs travels as arguments and is bound to its placeholders in
 * order. Reads of the upload queue share one column list and one row tuple, which have to stay in
 * step with the struct. Writes are unconditional updates by key that never look at the earlier
 * status or state, so a caller that must check before it changes needs its own lock around both
 * calls.
 */
#include "features/orders/repo.hpp"

#include <tuple>
#include <utility>

namespace vortan::features::orders::repo {
namespace {

// The order here is the order of PendingRow and of the fields of PendingUpload; a new column goes
// in the same place in all three. The text ends with a space because callers append their WHERE or
// ORDER BY straight to it.
constexpr std::string_view kPendingColumns =
    "SELECT id, path, name, folder, size, k, price, duration, status, percent, error, plaintext_len, roots,\n"
    "       leaf_counts, manifest, tx_hash, created_at, tx_nonce, earlier_tx, wallet_nonce,\n"
    "       wallet_account\n"
    "FROM pending_uploads ";

using PendingRow = std::tuple<std::int64_t, std::string, std::string, std::int64_t, std::int64_t, std::int64_t,
                              std::string, std::int64_t, std::string, std::int64_t, std::optional<std::string>,
                              std::optional<std::int64_t>, std::optional<std::string>, std::optional<std::string>,
                              std::optional<db::Bytes>, std::optional<std::string>, std::int64_t,
                              std::optional<std::int64_t>, std::optional<std::string>, std::optional<std::int64_t>,
                              std::optional<std::string>>;

// Fills the struct by position, not by name. Two neighbours of the same type, such as path and
// name, could be swapped in the column list and this would still compile.
PendingUpload pending_from(PendingRow row) {
  return std::apply([](auto&&... values) { return PendingUpload{std::move(values)...}; }, std::move(row));
}

// The clause becomes part of the SQL text, so it is to be a fixed string, with values passed
// through args for its placeholders. No row gives nullopt, not an error.
std::optional<PendingUpload> one_pending(db::Connection& connection, std::string_view where, auto... args) {
  const std::string sql = std::string(kPendingColumns) + std::string(where);
  auto row = connection.query_optional<PendingRow>(sql, args...);
  if (!row) return std::nullopt;
  return pending_from(std::move(*row));
}

using LocalFileRow = std::tuple<std::int64_t, std::string, std::int64_t, std::optional<std::string>, std::int64_t>;

// Positional like pending_from: the SELECT lists of get_local_file and list_local_files must both
// name the five columns in the order of LocalFile's fields.
LocalFile local_file_from(LocalFileRow row) {
  return std::apply([](auto&&... values) { return LocalFile{std::move(values)...}; }, std::move(row));
}

}  // namespace

runtime::Task<std::int64_t> insert_pending_upload(db::Pool pool, NewPendingUpload upload, std::int64_t now) {
  co_return co_await pool.run(
      [](db::Connection& c, const NewPendingUpload& u, std::int64_t at) {
        // Percent is the literal 0 in the statement, so ten values are bound for eleven columns,
        // with `at` given twice for created_at and updated_at.
        c.execute(
            "INSERT INTO pending_uploads (path, name, folder, size, k, price, duration, status, percent, created_at, "
            "updated_at)\n"
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
            u.path, u.name, u.folder, u.size, u.k, u.price, u.duration, u.status, at, at);
        // Has to be read inside the same lambda: SQLite keeps the last row id per connection, and
        // a second pool.run might get another one.
        return c.last_insert_rowid();
      },
      std::move(upload), now);
}

runtime::Task<std::optional<PendingUpload>> get_pending_upload(db::Pool pool, std::int64_t id) {
  co_return co_await pool.run([](db::Connection& c, std::int64_t key) { return one_pending(c, "WHERE id = ?", key); },
                              id);
}

runtime::Task<std::vector<PendingUpload>> list_pending_uploads(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) {
    std::vector<PendingUpload> uploads;
    for (auto& row : c.query_all<PendingRow>(std::string(kPendingColumns) + "ORDER BY id DESC")) {
      uploads.push_back(pending_from(std::move(row)));
    }
    return uploads;
  });
}

// Only reads: the row stays 'waiting', so a second call before its status changes returns the same
// upload. With ids 4, 7 and 9 waiting the answer is 4. An upload put back to 'waiting' keeps its
// id and so goes ahead of newer ones.
runtime::Task<std::optional<PendingUpload>> next_waiting(db::Pool pool) {
  co_return co_await pool.run(
      [](db::Connection& c) { return one_pending(c, "WHERE status = 'waiting' ORDER BY id LIMIT 1"); });
}

runtime::Task<void> set_upload_status(db::Pool pool, std::int64_t id, std::string status,
                                      std::optional<std::string> error, std::int64_t now) {
  co_await pool.run(
      [](db::Connection& c, std::int64_t key, const std::string& s, const std::optional<std::string>& e,
         std::int64_t at) {
        // Percent, the prepared result and the transaction columns stay as they are, so a failed
        // row still shows what it had reached.
        c.execute("UPDATE pending_uploads SET status = ?, error = ?, updated_at = ? WHERE id = ?", s, e, at, key);
      },
      id, std::move(status), std::move(error), now);
}

runtime::Task<void> set_percent(db::Pool pool, std::int64_t id, std::int64_t percent, std::int64_t now) {
  co_await pool.run(
      [](db::Connection& c, std::int64_t key, std::int64_t p, std::int64_t at) {
        c.execute("UPDATE pending_uploads SET percent = ?, updated_at = ? WHERE id = ?", p, at, key);
      },
      id, percent, now);
}

// One statement writes the four prepared columns and percent, so a reader never finds roots
// without their manifest.
runtime::Task<void> set_prepared(db::Pool pool, std::int64_t id, std::int64_t plaintext_len, std::string roots,
                                 std::string leaf_counts, db::Bytes manifest, std::int64_t now) {
  co_await pool.run(
      [](db::Connection& c, std::int64_t key, std::int64_t len, const std::string& r, const std::string& l,
         const db::Bytes& m, std::int64_t at) {
        c.execute(
            "UPDATE pending_uploads SET plaintext_len = ?, roots = ?, leaf_counts = ?, manifest = ?, percent = 100,\n"
            "    updated_at = ?\n"
            "WHERE id = ?",
            len, r, l, m, at, key);
      },
      id, plaintext_len, std::move(roots), std::move(leaf_counts), std::move(manifest), now);
}

// For a hash whose nonce is not known, or for none at all. Since it wipes tx_nonce, set_tx_nonce
// has to come after it; the other way round the nonce is lost.
runtime::Task<void> set_tx_hash(db::Pool pool, std::int64_t id, std::optional<std::string> tx_hash, std::int64_t now) {
  co_await pool.run(
      [](db::Connection& c, std::int64_t key, const std::optional<std::string>& hash, std::int64_t at) {
        c.execute(
            "UPDATE pending_uploads SET tx_hash = ?, tx_nonce = NULL, earlier_tx = NULL, wallet_nonce = NULL,\n"
            "    wallet_account = NULL, updated_at = ? WHERE id = ?",
            hash, at, key);
      },
      id, std::move(tx_hash), now);
}

// Unlike set_tx_hash it leaves earlier_tx alone, which a replacement relies on. Say A was sent
// with nonce 7 and B is to replace it: set_earlier_tx writes "A", then this writes B and 7, and
// the row still knows both hashes. A nonce of none overwrites a stored one with NULL.
runtime::Task<void> set_sent_tx(db::Pool pool, std::int64_t id, std::string tx_hash, std::optional<std::int64_t> nonce,
                                std::int64_t now) {
  co_await pool.run(
      [](db::Connection& c, std::int64_t key, const std::string& hash, const std::optional<std::int64_t>& n,
         std::int64_t at) {
        c.execute(
            "UPDATE pending_uploads SET tx_hash = ?, tx_nonce = ?, wallet_nonce = NULL, wallet_account = NULL,\n"
            "    updated_at = ? WHERE id = ?",
            hash, n, at, key);
      },
      id, std::move(tx_hash), nonce, now);
}

// Overwrites the list and does not append. When C replaces B, which had replaced A, the caller
// passes "A B"; passing "B" alone would forget A.
runtime::Task<void> set_earlier_tx(db::Pool pool, std::int64_t id, std::string earlier, std::int64_t now) {
  co_await pool.run(
      [](db::Connection& c, std::int64_t key, const std::string& hashes, std::int64_t at) {
        c.execute("UPDATE pending_uploads SET earlier_tx = ?, updated_at = ? WHERE id = ?", hashes, at, key);
      },
      id, std::move(earlier), now);
}

runtime::Task<void> set_tx_nonce(db::Pool pool, std::int64_t id, std::int64_t nonce, std::int64_t now) {
  co_await pool.run(
      [](db::Connection& c, std::int64_t key, std::int64_t n, std::int64_t at) {
        c.execute("UPDATE pending_uploads SET tx_nonce = ?, updated_at = ? WHERE id = ?", n, at, key);
      },
      id, nonce, now);
}

// Nonce and account go in together because the number means nothing without the account it counts
// in. tx_hash is not touched, so the row can hold a wallet request with no hash yet.
runtime::Task<void> set_wallet_nonce(db::Pool pool, std::int64_t id, std::optional<std::int64_t> nonce,
                                     std::optional<std::string> account, std::int64_t now) {
  co_await pool.run(
      [](db::Connection& c, std::int64_t key, const std::optional<std::int64_t>& n,
         const std::optional<std::string>& from, std::int64_t at) {
        c.execute("UPDATE pending_uploads SET wallet_nonce = ?, wallet_account = ?, updated_at = ? WHERE id = ?", n,
                  from, at, key);
      },
      id, nonce, std::move(account), now);
}

// Afterwards the row has no trace of a transaction handed out or of a wallet request. A caller
// that still has to follow such an order must not reset the row first.
runtime::Task<void> reset_prepared(db::Pool pool, std::int64_t id, std::int64_t now) {
  co_await pool.run(
      [](db::Connection& c, std::int64_t key, std::int64_t at) {
        c.execute(
            "UPDATE pending_uploads SET plaintext_len = NULL, roots = NULL, leaf_counts = NULL, manifest = NULL,\n"
            "    tx_hash = NULL, tx_nonce = NULL, earlier_tx = NULL, wallet_nonce = NULL, wallet_account = NULL,\n"
            "    percent = 0, updated_at = ?\n"
            "WHERE id = ?",
            at, key);
      },
      id, now);
}

// Removes the database row only; the staging folder on disk is left to the caller.
runtime::Task<void> delete_pending_upload(db::Pool pool, std::int64_t id) {
  co_await pool.run(
      [](db::Connection& c, std::int64_t key) { c.execute("DELETE FROM pending_uploads WHERE id = ?", key); }, id);
}

runtime::Task<void> mark_failed_offline(db::Pool pool, std::int64_t id) {
  co_await pool.run(
      [](db::Connection& c, std::int64_t key) {
        // OR IGNORE makes a repeated mark harmless: a row that would break a uniqueness rule is
        // skipped without an error.
        c.execute("INSERT OR IGNORE INTO uploads_failed_offline (upload_id) VALUES (?)", key);
      },
      id);
}

runtime::Task<void> forget_failed_offline(db::Pool pool, std::int64_t id) {
  co_await pool.run(
      [](db::Connection& c, std::int64_t key) { c.execute("DELETE FROM uploads_failed_offline WHERE upload_id = ?", key); },
      id);
}

runtime::Task<std::vector<std::int64_t>> list_failed_offline(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) {
    // Ascending id is also oldest first, since upload ids grow.
    return c.query_all<std::int64_t>("SELECT upload_id FROM uploads_failed_offline ORDER BY upload_id");
  });
}

runtime::Task<void> insert_local_file(db::Pool pool, std::int64_t order_id, std::string name, std::int64_t size,
                                      std::string staging_dir, std::int64_t now) {
  co_await pool.run(
      [](db::Connection& c, std::int64_t order, const std::string& n, std::int64_t s, const std::string& dir,
         std::int64_t at) {
        // REPLACE drops the old row and inserts a new one, so a staging_dir that clear_staging_dir
        // had set to NULL is filled again.
        c.execute(
            "INSERT OR REPLACE INTO local_files (order_id, name, size, staging_dir, created_at) VALUES (?, ?, ?, ?, ?)",
            order, n, s, dir, at);
      },
      order_id, std::move(name), size, std::move(staging_dir), now);
}

runtime::Task<std::optional<LocalFile>> get_local_file(db::Pool pool, std::int64_t order_id) {
  co_return co_await pool.run(
      [](db::Connection& c, std::int64_t order) -> std::optional<LocalFile> {
        auto row = c.query_optional<LocalFileRow>(
            "SELECT order_id, name, size, staging_dir, created_at FROM local_files WHERE order_id = ?", order);
        if (!row) return std::nullopt;
        return local_file_from(std::move(*row));
      },
      order_id);
}

runtime::Task<std::vector<LocalFile>> list_local_files(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) {
    std::vector<LocalFile> files;
    for (auto& row : c.query_all<LocalFileRow>(
             "SELECT order_id, name, size, staging_dir, created_at FROM local_files ORDER BY order_id DESC")) {
      files.push_back(local_file_from(std::move(row)));
    }
    return files;
  });
}

runtime::Task<void> clear_staging_dir(db::Pool pool, std::int64_t order_id) {
  co_await pool.run(
      [](db::Connection& c, std::int64_t order) {
        // The row stays, so the order is still listed with its name and size; deleting the folder
        // itself is not done here.
        c.execute("UPDATE local_files SET staging_dir = NULL WHERE order_id = ?", order);
      },
      order_id);
}

runtime::Task<std::vector<Assignment>> list_assignments(db::Pool pool, std::int64_t order_id) {
  co_return co_await pool.run(
      [](db::Connection& c, std::int64_t order) {
        std::vector<Assignment> assignments;
        // The bindings refer into the result vector, which lives until the loop ends, so provider
        // and state can be moved out of it.
        for (auto& [slot, provider, state, sent_at, deadline, attempts] :
             c.query_all<std::tuple<std::int64_t, std::string, std::string, std::int64_t, std::int64_t, std::int64_t>>(
                 "SELECT slot, provider, state, sent_at, deadline, attempts FROM shard_assignments WHERE order_id = ?",
                 order)) {
          assignments.push_back(Assignment{slot, std::move(provider), std::move(state), sent_at, deadline, attempts});
        }
        return assignments;
      },
      order_id);
}

runtime::Task<std::set<std::int64_t>> orders_sending_shards(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) {
    // An assignment in 'retry' does not count. If order 5 has two shards 'sent', order 8 one
    // 'sending' and order 9 one in 'retry', the result is {5, 8}.
    const auto ids = c.query_all<std::int64_t>(
        "SELECT DISTINCT order_id FROM shard_assignments WHERE state IN ('sending', 'sent')");
    return std::set<std::int64_t>(ids.begin(), ids.end());
  });
}

runtime::Task<void> resume_sends(db::Pool pool, std::int64_t now) {
  co_await pool.run(
      [](db::Connection& c, std::int64_t at) {
        // Covers all orders at once and cannot tell an abandoned send from a live one, so it
        // belongs before new sends begin. Rows in 'sent' are left alone, and attempts is not
        // raised.
        c.execute("UPDATE shard_assignments SET state = 'retry', deadline = ? WHERE state = 'sending'", at);
      },
      now);
}

runtime::Task<void> upsert_assignment(db::Pool pool, ShardAssignment assignment) {
  co_await pool.run(
      [](db::Connection& c, const ShardAssignment& a) {
        // The provider is part of the key: slot 2 of order 5 given to another provider adds a
        // second row and leaves the first. On a conflict `excluded` holds the values just offered,
        // so attempts is replaced, not added to, and the caller passes the full count.
        c.execute(
            "INSERT INTO shard_assignments (order_id, slot, provider, state, sent_at, deadline, attempts)\n"
            "VALUES (?, ?, ?, ?, ?, ?, ?)\n"
            "ON CONFLICT(order_id, slot, provider) DO UPDATE SET state = excluded.state, sent_at = excluded.sent_at, "
            "deadline = excluded.deadline, attempts = excluded.attempts",
            a.order_id, a.slot, a.provider, a.state, a.sent_at, a.deadline, a.attempts);
      },
      std::move(assignment));
}

// Changes an existing row only; for a key not yet stored it does nothing, so upsert_assignment has
// to come first. The attempts count stays too.
runtime::Task<void> set_assignment_state(db::Pool pool, std::int64_t order_id, std::int64_t slot,
                                         std::string provider, std::string state) {
  co_await pool.run(
      [](db::Connection& c, std::int64_t order, std::int64_t s, const std::string& p, const std::string& st) {
        c.execute("UPDATE shard_assignments SET state = ? WHERE order_id = ? AND slot = ? AND provider = ?", st, order,
                  s, p);
      },
      order_id, slot, std::move(provider), std::move(state));
}

}  // namespace vortan::features::orders::repo
