// The upload queue, the local files and the shard assignments on a real database file: ids that
// are never reused, the waiting order, writes to ids that no row has, the tables' CHECK lists,
// the prepared result written and cleared as a whole, and assignment upserts.
#include "features/orders/repo.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/runtime/runtime.hpp"
#include "store/db/db.hpp"
#include "support/error_of.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::orders::repo {
namespace {

using runtime::block_on;

// A fresh database file for each test, so ids start at 1 and no rows carry over.
class OrdersRepo : public ::testing::Test {
 protected:
  // Adds an upload at time 100 and returns its new id. The tests rely on these fixed values when
  // they compare whole rows.
  std::int64_t insert(std::string name, std::string status = "waiting", bool folder = false) {
    return block_on(insert_pending_upload(pool, {"/data/" + name, name, folder, 1000, 2, "500", 8640, status}, 100));
  }

  // Declared before the pool, so it is destroyed after it: the database is closed before its
  // folder is deleted.
  testing::TempDir dir;
  db::Pool pool = block_on(db::open(dir / "node.db"));
};

// Deleting the only row leaves the table empty, so an id derived from the remaining rows would be
// 1 again. The next id must be 2, because staging folders are named after upload ids and a reused
// id would point at an older upload's folder.
TEST_F(OrdersRepo, IdsGrowAndAreNeverReused) {
  EXPECT_EQ(insert("a"), 1);
  block_on(delete_pending_upload(pool, 1));
  EXPECT_EQ(insert("b"), 2);
  const auto row = block_on(get_pending_upload(pool, 2));
  ASSERT_TRUE(row);
  // A new row starts at 0 percent with its preparation, transaction hash and error all empty.
  EXPECT_EQ(*row, (PendingUpload{2, "/data/b", "b", 0, 1000, 2, "500", 8640, "waiting", 0, std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 100, std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(block_on(get_pending_upload(pool, 1)));
}

TEST_F(OrdersRepo, NextWaitingIsTheOldestWaitingRowAndTheListIsNewestFirst) {
  EXPECT_FALSE(block_on(next_waiting(pool)));
  EXPECT_TRUE(block_on(list_pending_uploads(pool)).empty());
  for (int id = 1; id <= 7; ++id) insert("f" + std::to_string(id));
  // Leaves 3, 5 and 7. The gaps make sure that ids, and not row positions, decide the result.
  for (int id : {1, 2, 4, 6}) block_on(delete_pending_upload(pool, id));
  block_on(set_upload_status(pool, 5, "failed", "boom", 200));
  // Row 5 has failed, so 3 and 7 are the ones waiting, and the lower id goes first. The full list
  // runs the other way and includes the failed row.
  EXPECT_EQ(block_on(next_waiting(pool))->id, 3);
  std::vector<std::int64_t> ids;
  for (const auto& row : block_on(list_pending_uploads(pool))) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{7, 5, 3}));

  for (int id : {3, 7}) block_on(set_upload_status(pool, id, "preparing", std::nullopt, 200));
  EXPECT_FALSE(block_on(next_waiting(pool))) << "rows exist, none waiting";
}

// An update that matches no row is a success, not an error, so a late write for an upload that has
// just been deleted does no harm. The price is that callers get no sign that the id was wrong.
TEST_F(OrdersRepo, WritesToAMissingIdSucceedAndChangeNothing) {
  insert("a");
  const auto before = block_on(list_pending_uploads(pool));
  block_on(set_upload_status(pool, 9, "failed", "x", 1));
  block_on(set_percent(pool, 9, 50, 1));
  block_on(set_prepared(pool, 9, 1, "[]", "[]", {1}, 1));
  block_on(set_tx_hash(pool, 9, "0xab", 1));
  block_on(reset_prepared(pool, 9, 1));
  block_on(delete_pending_upload(pool, 9));
  block_on(clear_staging_dir(pool, 9));
  // Unlike upsert_assignment, this changes an existing row only. The empty list below proves that
  // it created none.
  block_on(set_assignment_state(pool, 9, 0, "0xp", "sent"));
  // Compares whole rows, so a stray write to upload 1, even to its times alone, would show.
  EXPECT_EQ(block_on(list_pending_uploads(pool)), before);
  EXPECT_TRUE(block_on(list_assignments(pool, 9)).empty());
}

// The database refuses the unknown word and the whole update with it. The row keeps both its old
// status and its old error, although the refused call also asked for the error to be cleared.
TEST_F(OrdersRepo, StatusesAndStatesOutsideTheListsAreRefused) {
  const auto id = insert("a");
  block_on(set_upload_status(pool, id, "failed", "first", 150));
  const auto refused = test_support::error_of(set_upload_status(pool, id, "done", std::nullopt, 160));
  EXPECT_EQ(refused.kind(), NodeError::Kind::Db);
  const auto row = block_on(get_pending_upload(pool, id));
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->error, "first");
  EXPECT_EQ(test_support::error_of(insert_pending_upload(pool, {"/p", "p", false, 1, 1, "1", 1, "queued"}, 1)).kind(),
            NodeError::Kind::Db);
  // Other tests store assignments without adding an order first, so only the state "lost" can
  // cause this refusal.
  EXPECT_EQ(test_support::error_of(upsert_assignment(pool, {1, 0, "0xp", "lost", 1, 2})).kind(), NodeError::Kind::Db);

  // The error is written on each status change: passing none erases "first" instead of keeping it.
  block_on(set_upload_status(pool, id, "interrupted", std::nullopt, 170));
  EXPECT_FALSE(block_on(get_pending_upload(pool, id))->error) << "no error clears the earlier one";
}

// Storing a preparation sets the percentage to 100 and leaves the transaction hash alone.
// Resetting removes the hash together with the preparation, but keeps the status and the error, so
// a caller that wants a new status must set it separately.
TEST_F(OrdersRepo, ThePreparedResultIsWrittenAndClearedAsAWhole) {
  const auto id = insert("a");
  block_on(set_tx_hash(pool, id, "0xfeed", 110));
  block_on(set_upload_status(pool, id, "placing", "kept", 115));
  block_on(set_percent(pool, id, 40, 120));
  EXPECT_EQ(block_on(get_pending_upload(pool, id))->percent, 40);

  block_on(set_prepared(pool, id, 77, "[\"0x01\"]", "[3]", {9, 8}, 130));
  auto row = *block_on(get_pending_upload(pool, id));
  EXPECT_EQ(row.percent, 100);
  EXPECT_EQ(row.plaintext_len, 77);
  EXPECT_EQ(row.roots, "[\"0x01\"]");
  EXPECT_EQ(row.leaf_counts, "[3]");
  EXPECT_EQ(row.manifest, (db::Bytes{9, 8}));
  EXPECT_EQ(row.tx_hash, "0xfeed");

  block_on(reset_prepared(pool, id, 140));
  row = *block_on(get_pending_upload(pool, id));
  EXPECT_EQ(row.percent, 0);
  // The expression is true as soon as one of the five fields still has a value, so a partial reset
  // fails here.
  EXPECT_FALSE(row.plaintext_len || row.roots || row.leaf_counts || row.manifest || row.tx_hash);
  EXPECT_EQ(row.status, "placing");
  EXPECT_EQ(row.error, "kept");
}

TEST_F(OrdersRepo, FolderIsStoredAsANumberAndReadBackUnchanged) {
  const auto id = insert("docs", "waiting", true);
  EXPECT_EQ(block_on(get_pending_upload(pool, id))->folder, 1);
  // Written with plain SQL because the insert takes a bool and can store only 0 or 1. The row must
  // come back as 2, not normalised to 1.
  block_on(pool.run([](db::Connection& c, std::int64_t key) {
    c.execute("UPDATE pending_uploads SET folder = 2 WHERE id = ?", key);
  }, id));
  EXPECT_EQ(block_on(get_pending_upload(pool, id))->folder, 2);
}


// A second insert for order 4 replaces the name, size, folder and time instead of failing or
// adding a row. Clearing the folder then touches that one column of that one order.
TEST_F(OrdersRepo, LocalFilesAreReplacedWholeAndLoseOnlyTheirStagingFolder) {
  EXPECT_TRUE(block_on(list_local_files(pool)).empty());
  block_on(insert_local_file(pool, 4, "a.txt", 10, "/s/pending-1", 100));
  block_on(insert_local_file(pool, 9, "b.txt", 20, "/s/pending-2", 110));
  block_on(insert_local_file(pool, 4, "c.txt", 30, "/s/pending-3", 120));
  EXPECT_EQ(*block_on(get_local_file(pool, 4)), (LocalFile{4, "c.txt", 30, "/s/pending-3", 120}));
  block_on(clear_staging_dir(pool, 4));
  const auto files = block_on(list_local_files(pool));
  ASSERT_EQ(files.size(), 2u);
  // Order 9 comes first although order 4 has the later time, so the list is not sorted newest
  // first.
  EXPECT_EQ(files[0], (LocalFile{9, "b.txt", 20, "/s/pending-2", 110}));
  EXPECT_EQ(files[1], (LocalFile{4, "c.txt", 30, std::nullopt, 120}));
  EXPECT_FALSE(block_on(get_local_file(pool, 5)));
}

// The second write has the same order, slot and provider as the first and replaces it. Another
// provider or another order makes a separate row. Slot 2 was never stored, so its state change
// does nothing.
TEST_F(OrdersRepo, AssignmentsAreKeyedByOrderSlotAndProvider) {
  EXPECT_TRUE(block_on(list_assignments(pool, 3)).empty());
  block_on(upsert_assignment(pool, {3, 1, "0xa", "sending", 100, 280}));
  block_on(upsert_assignment(pool, {3, 1, "0xa", "sent", 200, 380}));
  block_on(upsert_assignment(pool, {3, 1, "0xb", "sending", 300, 480}));
  block_on(upsert_assignment(pool, {4, 1, "0xa", "matched", 300, 480}));
  block_on(set_assignment_state(pool, 3, 1, "0xb", "expired"));
  block_on(set_assignment_state(pool, 3, 2, "0xb", "rejected"));

  auto rows = block_on(list_assignments(pool, 3));
  // Sorted here so that the comparison does not depend on the order in which rows are listed.
  std::sort(rows.begin(), rows.end(), [](const Assignment& a, const Assignment& b) { return a.provider < b.provider; });
  EXPECT_EQ(rows, (std::vector<Assignment>{{1, "0xa", "sent", 200, 380}, {1, "0xb", "expired", 300, 480}}));
  // Reads the column directly, to check the stored time apart from what list_assignments returns.
  const auto sent_at = block_on(pool.run([](db::Connection& c) {
    return c.query_one<std::int64_t>("SELECT sent_at FROM shard_assignments WHERE order_id = 3 AND provider = '0xb'");
  }));
  EXPECT_EQ(sent_at, 300) << "a state change keeps sent_at";
}

}  // namespace
}  // namespace vortan::features::orders::repo
