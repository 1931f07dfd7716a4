/*
 * Brings a database to the current schema by running numbered SQL texts and recording them in
 * `schema_migrations`. `migrate` creates that table, loads the recorded versions with their
 * checksums, and stops if one is marked unfinished or is unknown to the program. It then walks the
 * migrations in ascending version: a recorded one must have the same SHA-384 as its text, and a
 * missing one goes to `apply`, which runs the text and writes its row in one transaction. Later
 * texts rely on tables and columns left by earlier ones, so the order is part of their meaning.
 */
#include "store/db/migrations.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"

namespace vortan::db {

namespace {

// The texts below are fixed forever once released: a changed character, even in a comment,
// makes every database that applied the old text refuse to start.

constexpr std::string_view kInit = R"sql(-- The first form of every table. Every schema change goes through a new migration; the text of
-- a migration never changes once it has been applied.

CREATE TABLE kv (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL
);

CREATE TABLE wallet (
    id INTEGER PRIMARY KEY NOT NULL CHECK (id = 1),
    kind TEXT NOT NULL CHECK (kind IN ('local', 'metamask')),
    address TEXT NOT NULL,
    keystore TEXT,
    created_at INTEGER NOT NULL
);

CREATE TABLE root_key_wraps (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('passkey', 'recovery')),
    credential_id TEXT,
    label TEXT NOT NULL,
    wrapped BLOB NOT NULL,
    created_at INTEGER NOT NULL
);

CREATE TABLE outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    business_key TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL,
    payload TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'sent', 'confirmed', 'failed')),
    tx_hash TEXT,
    error TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX outbox_state ON outbox (state);

CREATE TABLE chain_offers (
    provider TEXT PRIMARY KEY NOT NULL,
    price TEXT NOT NULL,
    capacity_bytes INTEGER NOT NULL,
    max_periods INTEGER NOT NULL,
    tolerance_bps INTEGER NOT NULL,
    auto_match INTEGER NOT NULL,
    active INTEGER NOT NULL,
    endpoint TEXT NOT NULL,
    posted_at INTEGER NOT NULL
);

CREATE TABLE chain_orders (
    order_id INTEGER PRIMARY KEY NOT NULL,
    owner TEXT NOT NULL,
    price TEXT NOT NULL,
    periods INTEGER NOT NULL,
    shard_bytes INTEGER NOT NULL,
    k INTEGER NOT NULL,
    n INTEGER NOT NULL,
    manifest BLOB,
    file_key TEXT,
    placed_at INTEGER NOT NULL
);
CREATE INDEX chain_orders_owner ON chain_orders (owner);

CREATE TABLE chain_slots (
    order_id INTEGER NOT NULL,
    slot INTEGER NOT NULL,
    root TEXT NOT NULL,
    leaf_count INTEGER NOT NULL,
    provider TEXT,
    status INTEGER NOT NULL,
    collateral TEXT NOT NULL DEFAULT '0',
    first_period INTEGER,
    last_proof_period INTEGER,
    last_miss_period INTEGER,
    matched_at INTEGER,
    PRIMARY KEY (order_id, slot)
);
CREATE INDEX chain_slots_provider ON chain_slots (provider);

CREATE TABLE chain_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    block INTEGER NOT NULL,
    log_index INTEGER NOT NULL,
    tx_hash TEXT NOT NULL,
    name TEXT NOT NULL,
    order_id INTEGER,
    owner TEXT,
    provider TEXT,
    data TEXT NOT NULL,
    ts INTEGER NOT NULL,
    UNIQUE (block, log_index)
);
CREATE INDEX chain_events_name ON chain_events (name, order_id);

CREATE TABLE shard_assignments (
    order_id INTEGER NOT NULL,
    slot INTEGER NOT NULL,
    provider TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('sending', 'sent', 'matched', 'expired', 'rejected')),
    sent_at INTEGER NOT NULL,
    deadline INTEGER NOT NULL,
    PRIMARY KEY (order_id, slot, provider)
);

CREATE TABLE local_files (
    order_id INTEGER PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    size INTEGER NOT NULL,
    staging_dir TEXT,
    created_at INTEGER NOT NULL
);

CREATE TABLE receipts_signed (
    provider TEXT NOT NULL,
    period INTEGER NOT NULL,
    points INTEGER NOT NULL,
    signature TEXT NOT NULL,
    PRIMARY KEY (provider, period)
);

CREATE TABLE receipts_received (
    owner TEXT NOT NULL,
    period INTEGER NOT NULL,
    points INTEGER NOT NULL,
    signature TEXT NOT NULL,
    PRIMARY KEY (owner, period)
);

CREATE TABLE stored_shards (
    order_id INTEGER NOT NULL,
    slot INTEGER NOT NULL,
    owner TEXT NOT NULL,
    root TEXT NOT NULL,
    leaf_count INTEGER NOT NULL,
    size INTEGER NOT NULL,
    path TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('received', 'matching', 'matched', 'released', 'rejected')),
    created_at INTEGER NOT NULL,
    PRIMARY KEY (order_id, slot)
);
CREATE INDEX stored_shards_owner ON stored_shards (owner);

CREATE TABLE proofs (
    owner TEXT NOT NULL,
    period INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('proving', 'submitted', 'accepted', 'failed')),
    prove_ms INTEGER,
    tx_hash TEXT,
    error TEXT,
    PRIMARY KEY (owner, period)
);

CREATE TABLE retrieval_challenges (
    challenge_id INTEGER PRIMARY KEY NOT NULL,
    order_id INTEGER NOT NULL,
    slot INTEGER NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('owner', 'provider')),
    leaf_start INTEGER NOT NULL,
    leaf_count INTEGER NOT NULL,
    deadline INTEGER NOT NULL,
    state TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
)sql";

// SQLite adds a NOT NULL column to an existing table only with a default that is not NULL, so rows
// already stored get '0' or 0. `first_period`, `match_tx` and `error` have no default and are NULL
// in those rows, which keeps "not known" apart from zero.
constexpr std::string_view kProvider = R"sql(-- The provider's view of a stored shard: the contract's terms captured at matching, the last
-- error and the update time; and the details of each proof.

ALTER TABLE stored_shards ADD COLUMN price TEXT NOT NULL DEFAULT '0';
ALTER TABLE stored_shards ADD COLUMN periods INTEGER NOT NULL DEFAULT 0;
ALTER TABLE stored_shards ADD COLUMN per_period TEXT NOT NULL DEFAULT '0';
ALTER TABLE stored_shards ADD COLUMN collateral TEXT NOT NULL DEFAULT '0';
ALTER TABLE stored_shards ADD COLUMN first_period INTEGER;
ALTER TABLE stored_shards ADD COLUMN match_tx TEXT;
ALTER TABLE stored_shards ADD COLUMN error TEXT;
ALTER TABLE stored_shards ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX stored_shards_state ON stored_shards (state);

ALTER TABLE proofs ADD COLUMN slots INTEGER NOT NULL DEFAULT 0;
ALTER TABLE proofs ADD COLUMN receipt_points INTEGER NOT NULL DEFAULT 0;
ALTER TABLE proofs ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE proofs ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;
)sql";

// The rows are copied before the old table is dropped, and the rename comes last, when the name is
// free. The primary key is unchanged, so the copy cannot collide. The old table has no index of
// its own beyond that key, so none has to be created again.
constexpr std::string_view kAssignmentRetry = R"sql(-- A sending may also wait for a retry. A CHECK cannot be changed in place, so the table is rebuilt.

CREATE TABLE shard_assignments_new (
    order_id INTEGER NOT NULL,
    slot INTEGER NOT NULL,
    provider TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('sending', 'sent', 'matched', 'expired', 'rejected', 'retry')),
    sent_at INTEGER NOT NULL,
    deadline INTEGER NOT NULL,
    PRIMARY KEY (order_id, slot, provider)
);
INSERT INTO shard_assignments_new (order_id, slot, provider, state, sent_at, deadline)
    SELECT order_id, slot, provider, state, sent_at, deadline FROM shard_assignments;
DROP TABLE shard_assignments;
ALTER TABLE shard_assignments_new RENAME TO shard_assignments;
)sql";

// The last INSERT takes its row from a SELECT over `kv` itself: with `onboarded` set to '1' it
// adds one `keys.backup` row, otherwise the SELECT is empty and nothing is added. Dropping
// `root_key_wraps` discards the stored wraps for good.
constexpr std::string_view kKeyModelV2 = R"sql(-- The root key is derived from the recovery secret now, so stored root-key wraps are no longer
-- used. A node that finished set-up under the old model counts as having confirmed its backup.

DROP TABLE root_key_wraps;
DELETE FROM kv WHERE key = 'keys.recovery_confirmed';
INSERT INTO kv (key, value)
    SELECT 'keys.backup', '{"confirmed":true}' FROM kv WHERE key = 'onboarded' AND value = '1';
)sql";

// AUTOINCREMENT never gives out an id again, even after its row was deleted, so ascending id stays
// the order in which rows were added when SQLite assigns the ids. The columns without NOT NULL can
// stay empty until their values are known.
constexpr std::string_view kPendingUploads = R"sql(-- Files waiting to become an order on chain, processed one at a time in ascending id.

CREATE TABLE pending_uploads (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    path TEXT NOT NULL,
    name TEXT NOT NULL,
    folder INTEGER NOT NULL,
    size INTEGER NOT NULL,
    k INTEGER NOT NULL,
    price TEXT NOT NULL,
    periods INTEGER NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('waiting', 'preparing', 'placing', 'confirm_metamask', 'failed', 'interrupted')),
    percent INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    plaintext_len INTEGER,
    roots TEXT,
    leaf_counts TEXT,
    manifest BLOB,
    tx_hash TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX pending_uploads_status ON pending_uploads (status);
)sql";

// Three days of 5-minute periods are 3 * 24 * 60 / 5 = 864, so a pending upload of 10 periods
// becomes a duration of 8640. Orders and shards already counted base periods: one with 2016 keeps
// duration 2016 and gets step 1 and 2016 checks. The renames come before the UPDATEs that read
// `duration`. Proofs and both receipt tables are rebuilt because `step` joins their primary key,
// which ALTER TABLE cannot change; the old keys were unique, so they stay unique with step 1
// added.
constexpr std::string_view kCheckSchedule = R"sql(-- Every order shares the base period and has a duration, a step between checks, a number of
-- checks and an amount per check; proofs and receipts count per check. Old data comes from a
-- contract that checked every order in every base period of 5 minutes, so it keeps its meaning
-- with step 1 and as many checks as periods; a pending upload counted periods of 3 days, which
-- are 864 base periods.

ALTER TABLE chain_offers RENAME COLUMN max_periods TO max_duration;

ALTER TABLE chain_orders RENAME COLUMN periods TO duration;
ALTER TABLE chain_orders ADD COLUMN step INTEGER NOT NULL DEFAULT 1;
ALTER TABLE chain_orders ADD COLUMN checks INTEGER NOT NULL DEFAULT 0;
ALTER TABLE chain_orders ADD COLUMN per_check TEXT NOT NULL DEFAULT '0';
UPDATE chain_orders SET checks = duration;

ALTER TABLE stored_shards RENAME COLUMN periods TO duration;
ALTER TABLE stored_shards RENAME COLUMN per_period TO per_check;
ALTER TABLE stored_shards ADD COLUMN step INTEGER NOT NULL DEFAULT 1;
ALTER TABLE stored_shards ADD COLUMN checks INTEGER NOT NULL DEFAULT 0;
UPDATE stored_shards SET checks = duration;

ALTER TABLE pending_uploads RENAME COLUMN periods TO duration;
UPDATE pending_uploads SET duration = duration * 864;

CREATE TABLE proofs_new (
    owner TEXT NOT NULL,
    period INTEGER NOT NULL,
    step INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('proving', 'submitted', 'accepted', 'failed')),
    prove_ms INTEGER,
    tx_hash TEXT,
    error TEXT,
    slots INTEGER NOT NULL DEFAULT 0,
    receipt_points INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (owner, period, step)
);
INSERT INTO proofs_new (owner, period, step, state, prove_ms, tx_hash, error, slots, receipt_points, attempts, updated_at)
    SELECT owner, period, 1, state, prove_ms, tx_hash, error, slots, receipt_points, attempts, updated_at FROM proofs;
DROP TABLE proofs;
ALTER TABLE proofs_new RENAME TO proofs;

CREATE TABLE receipts_signed_new (
    provider TEXT NOT NULL,
    period INTEGER NOT NULL,
    step INTEGER NOT NULL,
    points INTEGER NOT NULL,
    signature TEXT NOT NULL,
    PRIMARY KEY (provider, period, step)
);
INSERT INTO receipts_signed_new (provider, period, step, points, signature)
    SELECT provider, period, 1, points, signature FROM receipts_signed;
DROP TABLE receipts_signed;
ALTER TABLE receipts_signed_new RENAME TO receipts_signed;

CREATE TABLE receipts_received_new (
    owner TEXT NOT NULL,
    period INTEGER NOT NULL,
    step INTEGER NOT NULL,
    points INTEGER NOT NULL,
    signature TEXT NOT NULL,
    PRIMARY KEY (owner, period, step)
);
INSERT INTO receipts_received_new (owner, period, step, points, signature)
    SELECT owner, period, 1, points, signature FROM receipts_received;
DROP TABLE receipts_received;
ALTER TABLE receipts_received_new RENAME TO receipts_received;
)sql";

// Runs at each start, so it has to tolerate an existing table. Unlike the migrations, this text is
// not recorded with a checksum. `version` is the primary key, so a migration can be recorded only
// once.
constexpr std::string_view kCreateTable = R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time INTEGER NOT NULL
);)sql";

// Adds the common opening and the closing full stop, so callers pass a detail without one.
[[noreturn]] void fail(const std::string& detail) {
  throw NodeError::storage("The database migration failed: " + detail + ".");
}

// Runs one migration and records it. SQLite's schema changes are transactional, so the text and
// its row in `schema_migrations` take effect together or not at all, and after a failure the next
// start can try the same migration again.
void apply(Connection& connection, const Migration& migration) {
  // Computed before the transaction begins, so a failing digest leaves the database untouched.
  const auto checksum = migration_checksum(migration.sql);
  const auto started = std::chrono::steady_clock::now();
  try {
    // Leaving the block by an exception before `commit` rolls everything back through the
    // destructor. The migration texts therefore contain no BEGIN or COMMIT of their own: SQLite
    // refuses a BEGIN inside an open transaction.
    Transaction transaction(connection);
    try {
      // Has its own handler so that the message names the migration; errors from BEGIN, the
      // INSERT, COMMIT or the UPDATE get the general one below.
      connection.execute_batch(migration.sql);
    } catch (const Error& error) {
      fail("while executing migration " + std::to_string(migration.version) + ": " + error.display());
    }
    // The -1 stands for "not measured yet": the time is known only after the commit.
    connection.execute(
        "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) VALUES (?, ?, 1, ?, -1)",
        migration.version, migration.description, std::span<const std::uint8_t>(checksum));
    transaction.commit();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    // Runs outside the transaction so that the measured time, in nanoseconds, includes the commit.
    // If this UPDATE fails, the error is reported but the migration stays applied with -1, and the
    // next start finds its row and does not run it again.
    connection.execute("UPDATE schema_migrations SET execution_time = ? WHERE version = ?",
                       static_cast<std::int64_t>(elapsed.count()), migration.version);
  } catch (const Error& error) {
    fail("while executing migrations: " + error.display());
  }
}

}  // namespace

// `shard_assignments` gets `attempts` here, after migration 3 rebuilt that table from a fixed list
// of six columns; in the opposite order the rebuild would drop it. Rows from before have 0
// attempts, and NULL for the nonces and earlier hashes.
constexpr std::string_view kSentTransactions = R"sql(-- A sent transaction is kept findable: the nonce it was signed with beside its hash (a
-- transaction without a receipt whose nonce a mined one holds can never be mined), the hashes of
-- the transactions it replaced in the outbox, and the number of sends a shard delivery has had.

ALTER TABLE pending_uploads ADD COLUMN tx_nonce INTEGER;
ALTER TABLE outbox ADD COLUMN tx_nonce INTEGER;
ALTER TABLE outbox ADD COLUMN earlier_tx TEXT;
ALTER TABLE shard_assignments ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
)sql";

// Gives `pending_uploads` the column that migration 7 gave `outbox`. It is NULL in rows that
// existed before.
constexpr std::string_view kReplacedPlacements = R"sql(-- A placement whose transaction the endpoint lost is sent again
-- under the same nonce; the hashes it replaced stay findable beside the new one, since any one of
-- them may be the one mined.

ALTER TABLE pending_uploads ADD COLUMN earlier_tx TEXT;
)sql";

// Rows written before this migration have NULL here even if they carry a nonce, so code reading
// `tx_from` must expect a nonce without an account.
constexpr std::string_view kOutboxSigner = R"sql(-- The account that signed an outbox row's transaction: its nonce counts among that account's,
-- and only that account can replace it.

ALTER TABLE outbox ADD COLUMN tx_from TEXT;
)sql";

// Separate from `tx_nonce` in the same table: that one belongs to a transaction known to be
// signed, this one to a request whose outcome may be unknown.
constexpr std::string_view kWalletRequests = R"sql(-- A placement handed to the browser wallet whose request ended without a hash may still be
-- sent from the wallet: the wallet's next nonce at the hand-over tells when it no longer can.

ALTER TABLE pending_uploads ADD COLUMN wallet_nonce INTEGER;
)sql";

// Read together with `wallet_nonce`, since a nonce means nothing without its account. A row that
// got its nonce under migration 10 alone has NULL here.
constexpr std::string_view kWalletRequestAccount = R"sql(-- The account a browser wallet's request was made from: its nonce is that account's, and the
-- wallet may switch to another account before the request is settled.

ALTER TABLE pending_uploads ADD COLUMN wallet_account TEXT;
)sql";

// The presence of a row is the whole mark, and the primary key allows one for an upload. No
// foreign key ties it to `pending_uploads`, so deleting an upload does not delete its mark; ids
// there are not reused, so a leftover mark cannot fall on a later upload.
constexpr std::string_view kUploadsFailedOffline = R"sql(-- An upload that failed before its order was sent because the
-- chain could not be reached is taken up again by itself once the chain answers.

CREATE TABLE uploads_failed_offline (upload_id INTEGER PRIMARY KEY NOT NULL);
)sql";

// The version is what ties an entry to its recorded row, so a released entry keeps its number as
// well as its text; the description is stored but never compared. A new migration needs a new
// number and a larger array size. The position in the array does not matter, because `migrate`
// sorts by version.
const std::array<Migration, 12> MIGRATIONS = {{
    {1, "init", kInit},
    {2, "provider", kProvider},
    {3, "assignment retry", kAssignmentRetry},
    {4, "key model v2", kKeyModelV2},
    {5, "pending uploads", kPendingUploads},
    {6, "check schedule", kCheckSchedule},
    {7, "sent transactions", kSentTransactions},
    {8, "replaced placements", kReplacedPlacements},
    {9, "outbox signer", kOutboxSigner},
    {10, "wallet requests", kWalletRequests},
    {11, "wallet request account", kWalletRequestAccount},
    {12, "uploads failed offline", kUploadsFailedOffline},
}};

// Hashes the exact bytes of the text, comments and line breaks included, so a change that leaves
// the schema the same still gives another checksum. SHA-384 yields 384 / 8 = 48 bytes, the size of
// the array.
std::array<std::uint8_t, 48> migration_checksum(std::string_view sql) {
  std::array<std::uint8_t, 48> digest{};
  unsigned int length = 0;
  // `EVP_Digest` returns 1 on success. The length is compared too, so a digest that does not fill
  // the array is never returned with zeros at its end.
  if (EVP_Digest(sql.data(), sql.size(), digest.data(), &length, EVP_sha384(), nullptr) != 1 || length != digest.size()) {
    throw NodeError::storage("The database migration failed: SHA-384 is not available.");
  }
  return digest;
}

// Can be run on each start: when all migrations are recorded with matching checksums, it changes
// nothing. Each missing migration commits by itself, so if the third of three fails, the first two
// stay applied and the next run continues with the third.
void migrate(Connection& connection, std::span<const Migration> migrations) {
  // The span only views the caller's entries, so they are copied before sorting.
  std::vector<Migration> ordered(migrations.begin(), migrations.end());
  std::sort(ordered.begin(), ordered.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });

  std::map<std::int64_t, Bytes> applied;
  try {
    connection.execute_batch(kCreateTable);
    // `apply` writes its row with success 1 inside the transaction, so it leaves no row with 0
    // behind. If one is found, the lowest version is reported and nothing further runs.
    const auto dirty =
        connection.query_optional<std::int64_t>("SELECT version FROM schema_migrations WHERE success = 0 ORDER BY version LIMIT 1");
    if (dirty) {
      fail("migration " + std::to_string(*dirty) +
           " is partially applied; fix and remove row from `schema_migrations` table");
    }
    // The returned vector lives until the loop ends, so its checksums can be moved into the map
    // rather than copied.
    for (auto& [version, checksum] :
         connection.query_all<std::tuple<std::int64_t, Bytes>>("SELECT version, checksum FROM schema_migrations ORDER BY version")) {
      applied.emplace(version, std::move(checksum));
    }
  } catch (const Error& error) {
    fail("while executing migrations: " + error.display());
  }

  // Stops an older program from working on a newer database: with version 13 recorded and 12 the
  // highest known here, it fails before any migration is applied.
  for (const auto& [version, checksum] : applied) {
    const bool known =
        std::any_of(ordered.begin(), ordered.end(), [&, wanted = version](const Migration& m) { return m.version == wanted; });
    if (!known) fail("migration " + std::to_string(version) + " was previously applied but is missing in the resolved migrations");
  }

  // A missing migration runs even when higher versions are recorded: with 1, 2 and 4 applied, a
  // new 3 would run now, on the schema that 4 left. Checksums are compared along the way, so
  // missing migrations with lower numbers may already be committed when a changed text is found.
  for (const auto& migration : ordered) {
    const auto recorded = applied.find(migration.version);
    if (recorded == applied.end()) {
      apply(connection, migration);
      continue;
    }
    const auto checksum = migration_checksum(migration.sql);
    // Passing both ends makes `std::equal` compare the lengths as well, so a stored checksum that
    // is shorter or longer than 48 bytes counts as different and is not read past its end.
    if (!std::equal(checksum.begin(), checksum.end(), recorded->second.begin(), recorded->second.end())) {
      fail("migration " + std::to_string(migration.version) + " was previously applied but has been modified");
    }
  }
}

}  // namespace vortan::db
