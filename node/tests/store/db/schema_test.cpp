/*
 * Checks the database that open() sets up: its tables, columns and indexes against a written-out
 * model, and some of its constraints by running statements that break them. describe_schema()
 * turns the live catalogue into text that is compared whole with kSchema, so a change to a table
 * needs the same change there. The fixture opens a new database file for each test and closes the
 * pool afterwards. failure_code() reduces a statement to one SQLite result code, so that a test
 * can tell which kind of constraint refused it.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <tuple>

#include "store/db/db.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::db {
namespace {

// Every table of the node (the bookkeeping and SQLite's own left out), each column as
// "name TYPE [NN] [DEFAULT x] [PKn]" in table order, then each index with its columns.
std::string describe_schema(Connection& connection) {
  std::string out;
  // Sorting by name makes the text independent of the order in which the tables were created. The
  // LIKE pattern also drops sqlite_sequence, which SQLite adds for AUTOINCREMENT.
  const auto tables = connection.query_all<std::string>(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "AND name <> 'schema_migrations' ORDER BY name");
  for (const auto& table : tables) {
    out += table + "\n";
    using Column = std::tuple<std::int64_t, std::string, std::string, std::int64_t, std::optional<std::string>, std::int64_t>;
    for (const auto& [cid, name, type, notnull, fallback, pk] :
         connection.query_all<Column>("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", table)) {
      out += "  " + name + " " + type;
      // In an ordinary table SQLite sets this flag only for a declared NOT NULL; being part of the
      // primary key does not set it.
      if (notnull) out += " NN";
      // The default arrives as its SQL source text, so a text default keeps its quotes: DEFAULT
      // '0' differs from DEFAULT 0.
      if (fallback) out += " DEFAULT " + *fallback;
      // pk is the column's place in the primary key counted from 1, and 0 outside it. In
      // chain_slots, order_id gives PK1 and slot gives PK2.
      if (pk) out += " PK" + std::to_string(pk);
      out += "\n";
    }
    using Index = std::tuple<std::string, std::int64_t, std::string>;
    for (const auto& [name, unique, origin] :
         connection.query_all<Index>("SELECT name, \"unique\", origin FROM pragma_index_list(?) ORDER BY name", table)) {
      // The origin is c for CREATE INDEX, u for a UNIQUE constraint and pk for a primary key. A
      // single INTEGER PRIMARY KEY is the rowid itself and has no index to list, as with
      // outbox.id.
      out += "  index " + name + (unique ? " unique" : "") + " " + origin + " (";
      const auto columns =
          connection.query_all<std::string>("SELECT name FROM pragma_index_info(?) ORDER BY seqno", name);
      // The separator goes before every column but the first, as in "block, log_index".
      for (std::size_t i = 0; i < columns.size(); ++i) out += (i ? ", " : "") + columns[i];
      out += ")\n";
    }
  }
  return out;
}

// Has to match describe_schema() to the character, including the newline after the last column.
// CHECK constraints and AUTOINCREMENT leave no trace in this text, so the later tests try them by
// running statements.
constexpr const char* kSchema = R"(chain_events
  id INTEGER NN PK1
  block INTEGER NN
  log_index INTEGER NN
  tx_hash TEXT NN
  name TEXT NN
  order_id INTEGER
  owner TEXT
  provider TEXT
  data TEXT NN
  ts INTEGER NN
  index chain_events_name c (name, order_id)
  index sqlite_autoindex_chain_events_1 unique u (block, log_index)
chain_offers
  provider TEXT NN PK1
  price TEXT NN
  capacity_bytes INTEGER NN
  max_duration INTEGER NN
  tolerance_bps INTEGER NN
  auto_match INTEGER NN
  active INTEGER NN
  endpoint TEXT NN
  posted_at INTEGER NN
  index sqlite_autoindex_chain_offers_1 unique pk (provider)
chain_orders
  order_id INTEGER NN PK1
  owner TEXT NN
  price TEXT NN
  duration INTEGER NN
  shard_bytes INTEGER NN
  k INTEGER NN
  n INTEGER NN
  manifest BLOB
  file_key TEXT
  placed_at INTEGER NN
  step INTEGER NN DEFAULT 1
  checks INTEGER NN DEFAULT 0
  per_check TEXT NN DEFAULT '0'
  index chain_orders_owner c (owner)
chain_slots
  order_id INTEGER NN PK1
  slot INTEGER NN PK2
  root TEXT NN
  leaf_count INTEGER NN
  provider TEXT
  status INTEGER NN
  collateral TEXT NN DEFAULT '0'
  first_period INTEGER
  last_proof_period INTEGER
  last_miss_period INTEGER
  matched_at INTEGER
  index chain_slots_provider c (provider)
  index sqlite_autoindex_chain_slots_1 unique pk (order_id, slot)
kv
  key TEXT NN PK1
  value TEXT NN
  index sqlite_autoindex_kv_1 unique pk (key)
local_files
  order_id INTEGER NN PK1
  name TEXT NN
  size INTEGER NN
  staging_dir TEXT
  created_at INTEGER NN
outbox
  id INTEGER NN PK1
  business_key TEXT NN
  kind TEXT NN
  payload TEXT NN
  state TEXT NN
  tx_hash TEXT
  error TEXT
  attempts INTEGER NN DEFAULT 0
  created_at INTEGER NN
  updated_at INTEGER NN
  tx_nonce INTEGER
  earlier_tx TEXT
  tx_from TEXT
  index outbox_state c (state)
  index sqlite_autoindex_outbox_1 unique u (business_key)
pending_uploads
  id INTEGER NN PK1
  path TEXT NN
  name TEXT NN
  folder INTEGER NN
  size INTEGER NN
  k INTEGER NN
  price TEXT NN
  duration INTEGER NN
  status TEXT NN
  percent INTEGER NN DEFAULT 0
  error TEXT
  plaintext_len INTEGER
  roots TEXT
  leaf_counts TEXT
  manifest BLOB
  tx_hash TEXT
  created_at INTEGER NN
  updated_at INTEGER NN
  tx_nonce INTEGER
  earlier_tx TEXT
  wallet_nonce INTEGER
  wallet_account TEXT
  index pending_uploads_status c (status)
proofs
  owner TEXT NN PK1
  period INTEGER NN PK2
  step INTEGER NN PK3
  state TEXT NN
  prove_ms INTEGER
  tx_hash TEXT
  error TEXT
  slots INTEGER NN DEFAULT 0
  receipt_points INTEGER NN DEFAULT 0
  attempts INTEGER NN DEFAULT 0
  updated_at INTEGER NN DEFAULT 0
  index sqlite_autoindex_proofs_1 unique pk (owner, period, step)
receipts_received
  owner TEXT NN PK1
  period INTEGER NN PK2
  step INTEGER NN PK3
  points INTEGER NN
  signature TEXT NN
  index sqlite_autoindex_receipts_received_1 unique pk (owner, period, step)
receipts_signed
  provider TEXT NN PK1
  period INTEGER NN PK2
  step INTEGER NN PK3
  points INTEGER NN
  signature TEXT NN
  index sqlite_autoindex_receipts_signed_1 unique pk (provider, period, step)
retrieval_challenges
  challenge_id INTEGER NN PK1
  order_id INTEGER NN
  slot INTEGER NN
  role TEXT NN
  leaf_start INTEGER NN
  leaf_count INTEGER NN
  deadline INTEGER NN
  state TEXT NN
  updated_at INTEGER NN
shard_assignments
  order_id INTEGER NN PK1
  slot INTEGER NN PK2
  provider TEXT NN PK3
  state TEXT NN
  sent_at INTEGER NN
  deadline INTEGER NN
  attempts INTEGER NN DEFAULT 0
  index sqlite_autoindex_shard_assignments_1 unique pk (order_id, slot, provider)
stored_shards
  order_id INTEGER NN PK1
  slot INTEGER NN PK2
  owner TEXT NN
  root TEXT NN
  leaf_count INTEGER NN
  size INTEGER NN
  path TEXT NN
  state TEXT NN
  created_at INTEGER NN
  price TEXT NN DEFAULT '0'
  duration INTEGER NN DEFAULT 0
  per_check TEXT NN DEFAULT '0'
  collateral TEXT NN DEFAULT '0'
  first_period INTEGER
  match_tx TEXT
  error TEXT
  updated_at INTEGER NN DEFAULT 0
  step INTEGER NN DEFAULT 1
  checks INTEGER NN DEFAULT 0
  index sqlite_autoindex_stored_shards_1 unique pk (order_id, slot)
  index stored_shards_owner c (owner)
  index stored_shards_state c (state)
uploads_failed_offline
  upload_id INTEGER NN PK1
wallet
  id INTEGER NN PK1
  kind TEXT NN
  address TEXT NN
  keystore TEXT
  created_at INTEGER NN
)";

class Schema : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pool is optional because it can only be filled once the coroutine open() has run to its
    // end.
    runtime::block_on([this]() -> runtime::Task<void> { pool.emplace(co_await open(dir / "node.db")); }());
  }
  // Closing waits for connections in use and comes before the members are destroyed, so no
  // connection is open when the directory goes.
  void TearDown() override { runtime::block_on(pool->close()); }

  // The extended result code of running the statement, 0 when it succeeds.
  int failure_code(std::string sql) {
    try {
      // The text is moved into run() as an argument and reaches the work by reference, so the
      // lambda needs no capture.
      runtime::block_on(pool->run([](Connection& c, const std::string& text) { c.execute(text); }, std::move(sql)));
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Db);
      // An error without SQLite details gives -1, which matches none of the expected codes, so the
      // test still fails.
      return error.db_error() ? error.db_error()->code() : -1;
    }
    return 0;
  }

  testing::TempDir dir;
  std::optional<Pool> pool;
};

TEST_F(Schema, TablesAndIndexesAreExactlyTheDataModel) {
  const auto schema = runtime::block_on(pool->run([](Connection& c) { return describe_schema(c); }));
  EXPECT_EQ(schema, kSchema);
}

// The statements build on each other within one database, so their order matters. Extended codes
// are compared because the primary code is the same SQLITE_CONSTRAINT for a failed CHECK, UNIQUE
// or NOT NULL.
TEST_F(Schema, ConstraintsHold) {
  EXPECT_EQ(failure_code("INSERT INTO wallet (id, kind, address, created_at) VALUES (1, 'local', '0xa', 1)"), 0);
  // Id 2 does not clash with the row above, so it is a CHECK and not the primary key that refuses
  // a second wallet.
  EXPECT_EQ(failure_code("INSERT INTO wallet (id, kind, address, created_at) VALUES (2, 'local', '0xb', 1)"),
            SQLITE_CONSTRAINT_CHECK);
  // Differs from the accepted row below only in its state. A refused insert leaves nothing behind,
  // so the business key is still free.
  EXPECT_EQ(failure_code("INSERT INTO outbox (business_key, kind, payload, state, created_at, updated_at) "
                         "VALUES ('match:1:0', 'match', '{}', 'done', 1, 1)"),
            SQLITE_CONSTRAINT_CHECK);
  const std::string outbox = "INSERT INTO outbox (business_key, kind, payload, state, created_at, updated_at) "
                             "VALUES ('match:1:0', 'match', '{}', 'pending', 1, 1)";
  EXPECT_EQ(failure_code(outbox), 0);
  // The id is assigned anew on each insert, so only the repeated business_key can clash.
  EXPECT_EQ(failure_code(outbox), SQLITE_CONSTRAINT_UNIQUE);
  // Values go by column position: order, slot, provider, state, sent_at, deadline, attempts. The
  // next statement uses slot 1, so its refusal is due to the state and not to a repeated key.
  EXPECT_EQ(failure_code("INSERT INTO shard_assignments VALUES (1, 0, '0xp', 'retry', 1, 2, 0)"), 0);
  EXPECT_EQ(failure_code("INSERT INTO shard_assignments VALUES (1, 1, '0xp', 'lost', 1, 2, 0)"), SQLITE_CONSTRAINT_CHECK);
  EXPECT_EQ(failure_code("INSERT INTO kv (key, value) VALUES ('k', NULL)"), SQLITE_CONSTRAINT_NOTNULL);
}

TEST_F(Schema, AutoincrementIdsAreNeverReused) {
  // Everything runs in one piece of work because last_insert_rowid() belongs to a single
  // connection.
  const auto ids = runtime::block_on(pool->run([](Connection& c) {
    const std::string insert =
        "INSERT INTO pending_uploads (path, name, folder, size, k, price, duration, status, created_at, updated_at) "
        "VALUES ('/f', 'f', 0, 1, 4, '1', 864, 'waiting', 1, 1)";
    c.execute(insert);
    c.execute(insert);
    const std::int64_t newest = c.last_insert_rowid();
    // Removes the highest id. In a new database the inserts get 1 and 2; a plain rowid would
    // continue from the highest one left and give 2 again, while AUTOINCREMENT remembers 2 and
    // gives 3.
    c.execute("DELETE FROM pending_uploads WHERE id = ?", newest);
    c.execute(insert);
    return std::make_pair(newest, c.last_insert_rowid());
  }));
  EXPECT_GT(ids.second, ids.first);
}

}  // namespace
}  // namespace vortan::db
