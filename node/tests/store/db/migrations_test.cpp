#include "store/db/migrations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "store/db/db.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::db {
namespace {

using Row = std::tuple<std::int64_t, std::string, std::int64_t, Bytes, std::int64_t>;

class Migrations : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir / "data" / "node.db"; }

  // Opens the database as the node does and closes the pool again.
  void open_node_db() {
    runtime::block_on([this]() -> runtime::Task<void> {
      Pool pool = co_await open(path());
      co_await pool.close();
    }());
  }

  // The failure text of opening the database as the node does.
  std::string open_failure() {
    try {
      open_node_db();
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
      return error.text();
    }
    return "opened";
  }

  std::unique_ptr<Connection> raw() {
    std::filesystem::create_directories(path().parent_path());
    return Connection::open(path());
  }

  // A database as an older program left it: the first `count` migrations applied.
  std::unique_ptr<Connection> at_version(std::size_t count) {
    auto connection = raw();
    migrate(*connection, std::span(MIGRATIONS).first(count));
    return connection;
  }

  std::vector<Row> bookkeeping(Connection& connection) {
    return connection.query_all<Row>(
        "SELECT version, description, success, checksum, execution_time FROM schema_migrations ORDER BY version");
  }

  bool table_exists(Connection& connection, std::string_view name) {
    return connection.query_one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                                              name) == 1;
  }

  testing::TempDir dir;
};

TEST_F(Migrations, AFreshStartCreatesTheFolderAndAppliesAllTwelveInOrder) {
  open_node_db();
  ASSERT_TRUE(std::filesystem::exists(path()));
  auto connection = raw();
  const auto rows = bookkeeping(*connection);
  ASSERT_EQ(rows.size(), 12u);
  const char* descriptions[] = {"init",           "provider",          "assignment retry",    "key model v2",
                                "pending uploads", "check schedule",   "sent transactions",   "replaced placements",
                                "outbox signer",  "wallet requests",   "wallet request account",
                                "uploads failed offline"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [version, description, success, checksum, execution_time] = rows[i];
    EXPECT_EQ(version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(description, descriptions[i]);
    EXPECT_EQ(success, 1);
    const auto expected = migration_checksum(MIGRATIONS[i].sql);
    EXPECT_EQ(checksum, Bytes(expected.begin(), expected.end()));
    EXPECT_GE(execution_time, 0);
  }
  EXPECT_EQ(connection->query_one<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(connection->query_one<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(connection->query_one<std::int64_t>("PRAGMA synchronous"), 1);  // NORMAL
}

TEST_F(Migrations, ASecondStartAppliesNothing) {
  open_node_db();
  const auto first = bookkeeping(*raw());
  open_node_db();
  EXPECT_EQ(bookkeeping(*raw()), first);
}

TEST_F(Migrations, AnOldDatabaseIsUpgradedAndItsRowsConverted) {
  {
    auto connection = at_version(1);
    connection->execute(
        "INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at) "
        "VALUES (5, 1, '0xowner', '0xroot', 32, 1024, '/s/5-1', 'matched', 100)");
    migrate(*connection, std::span(MIGRATIONS).first(3));
    connection->execute("INSERT INTO kv (key, value) VALUES ('onboarded', '1'), ('keys.recovery_confirmed', '1')");
    connection->execute(
        "INSERT INTO root_key_wraps (kind, credential_id, label, wrapped, created_at) VALUES ('recovery', NULL, 'l', x'00', 1)");
    migrate(*connection, std::span(MIGRATIONS).first(4));
    connection->execute(
        "INSERT INTO chain_orders (order_id, owner, price, periods, shard_bytes, k, n, manifest, file_key, placed_at) "
        "VALUES (9, '0xowner', '7', 288, 1048576, 4, 12, NULL, NULL, 200)");
    connection->execute(
        "INSERT INTO chain_offers (provider, price, capacity_bytes, max_periods, tolerance_bps, auto_match, active, endpoint, posted_at) "
        "VALUES ('0xprov', '3', 10, 96, 500, 1, 1, 'e', 300)");
    connection->execute(
        "INSERT INTO proofs (owner, period, state, prove_ms, tx_hash, error, slots, receipt_points, attempts, updated_at) "
        "VALUES ('0xowner', 10, 'accepted', 1200, '0xtx', 'late', 3, 40, 2, 400)");
    connection->execute("INSERT INTO receipts_signed (provider, period, points, signature) VALUES ('0xprov', 11, 5, 's1')");
    connection->execute("INSERT INTO receipts_received (owner, period, points, signature) VALUES ('0xowner', 12, 6, 's2')");
    connection->execute(
        "INSERT INTO shard_assignments (order_id, slot, provider, state, sent_at, deadline) VALUES (9, 0, '0xprov', 'retry', 1, 2)");
  }
  open_node_db();
  auto connection = raw();
  EXPECT_EQ(bookkeeping(*connection).size(), 12u);
  EXPECT_FALSE(table_exists(*connection, "root_key_wraps"));
  EXPECT_EQ(connection->query_optional<std::string>("SELECT value FROM kv WHERE key = 'keys.backup'"),
            R"({"confirmed":true})");
  EXPECT_FALSE(connection->query_optional<std::string>("SELECT value FROM kv WHERE key = 'keys.recovery_confirmed'"));

  using Order = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string>;
  EXPECT_EQ(connection->query_one<Order>("SELECT duration, step, checks, per_check FROM chain_orders WHERE order_id = 9"),
            Order(288, 1, 288, "0"));
  EXPECT_EQ(connection->query_one<std::int64_t>("SELECT max_duration FROM chain_offers"), 96);

  using Shard = std::tuple<std::string, std::int64_t, std::string, std::string, std::int64_t, std::int64_t, std::int64_t>;
  EXPECT_EQ(connection->query_one<Shard>(
                "SELECT price, duration, per_check, collateral, updated_at, step, checks FROM stored_shards"),
            Shard("0", 0, "0", "0", 0, 1, 0));

  using Proof = std::tuple<std::string, std::int64_t, std::int64_t, std::string, std::int64_t, std::string, std::string,
                           std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
  EXPECT_EQ(connection->query_one<Proof>("SELECT * FROM proofs"),
            Proof("0xowner", 10, 1, "accepted", 1200, "0xtx", "late", 3, 40, 2, 400));
  using Receipt = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::string>;
  EXPECT_EQ(connection->query_one<Receipt>("SELECT * FROM receipts_signed"), Receipt("0xprov", 11, 1, 5, "s1"));
  EXPECT_EQ(connection->query_one<Receipt>("SELECT * FROM receipts_received"), Receipt("0xowner", 12, 1, 6, "s2"));
  EXPECT_EQ(connection->query_one<std::string>("SELECT state FROM shard_assignments"), "retry");
}

TEST_F(Migrations, APendingUploadCountedInOldPeriodsKeepsItsDays) {
  {
    auto connection = at_version(5);
    connection->execute(
        "INSERT INTO pending_uploads (path, name, folder, size, k, price, periods, status, created_at, updated_at) "
        "VALUES ('/f', 'f', 0, 10, 4, '1', 2, 'waiting', 1, 1)");
  }
  open_node_db();
  EXPECT_EQ(raw()->query_one<std::int64_t>("SELECT duration FROM pending_uploads"), 1728);
}

TEST_F(Migrations, TheKeyModelMigrationConfirmsTheBackupOnlyForAnOnboardedNode) {
  for (const char* onboarded : {"", "0", "true", " 1"}) {
    std::filesystem::remove_all(path().parent_path());
    {
      auto connection = at_version(3);
      if (*onboarded) connection->execute("INSERT INTO kv (key, value) VALUES ('onboarded', ?)", std::string(onboarded));
    }
    open_node_db();
    EXPECT_FALSE(raw()->query_optional<std::string>("SELECT value FROM kv WHERE key = 'keys.backup'")) << onboarded;
  }
}

TEST_F(Migrations, AnUnknownRecordedVersionStopsTheStart) {
  open_node_db();
  raw()->execute(
      "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) VALUES (13, 'x', 1, x'00', 0)");
  EXPECT_EQ(open_failure(),
            "The database migration failed: migration 13 was previously applied but is missing in the resolved migrations.");
}

TEST_F(Migrations, AChangedAppliedTextStopsTheStartBeforeAnythingNewIsApplied) {
  std::vector<Migration> altered(MIGRATIONS.begin(), MIGRATIONS.begin() + 4);
  const std::string changed = std::string(altered[1].sql).replace(3, 1, "t");  // a letter of the opening comment
  ASSERT_NE(changed, altered[1].sql);
  altered[1].sql = changed;
  {
    auto connection = raw();
    migrate(*connection, altered);
  }
  EXPECT_EQ(open_failure(), "The database migration failed: migration 2 was previously applied but has been modified.");
  auto connection = raw();
  EXPECT_EQ(bookkeeping(*connection).size(), 4u);
  EXPECT_FALSE(table_exists(*connection, "pending_uploads"));
}

TEST_F(Migrations, AFailingMigrationLeavesNoTraceAndIsTriedAgain) {
  std::vector<Migration> list(MIGRATIONS.begin(), MIGRATIONS.end());
  list.push_back({13, "broken", "CREATE TABLE extra (x INTEGER);\nINSERT INTO nowhere VALUES (1);\n"});
  auto connection = raw();
  try {
    migrate(*connection, list);
    FAIL() << "migrated";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
    EXPECT_EQ(error.text(), "The database migration failed: while executing migration 13: no such table: nowhere.");
  }
  EXPECT_EQ(bookkeeping(*connection).size(), 12u);
  EXPECT_FALSE(table_exists(*connection, "extra"));
  EXPECT_TRUE(connection->autocommit());

  list.back() = {13, "fixed", "CREATE TABLE extra (x INTEGER);\n"};
  migrate(*connection, list);
  EXPECT_EQ(bookkeeping(*connection).size(), 13u);
  EXPECT_TRUE(table_exists(*connection, "extra"));
}

TEST_F(Migrations, APartlyAppliedMigrationIsReported) {
  open_node_db();
  raw()->execute("UPDATE schema_migrations SET success = 0 WHERE version IN (3, 5)");
  EXPECT_EQ(open_failure(),
            "The database migration failed: migration 3 is partially applied; fix and remove row from "
            "`schema_migrations` table.");
}

}  // namespace
}  // namespace vortan::db
