/*
 * Runs SQL on one SQLite handle through reusable prepared statements. `prepare` looks the text up
 * in `index_`, which points into the list `cache_`, and lends the entry to a `Statement`; the
 * caller binds, steps and reads, and the destructor hands the entry back through `give_back`. A
 * text already lent out gets a separate statement that is finalized after use. Failing SQLite
 * calls reach `Connection::fail`, which reads the handle's last error, so it has to run before
 * another call on that handle. `Transaction` sends its BEGIN, COMMIT and ROLLBACK through the same
 * cache.
 */
#include "store/db/connection.hpp"

#include <sqlite3.h>

#include <limits>
#include <utility>

namespace vortan::db {

// Owned by the connection's `cache_`. `in_use` is true while a `Statement` holds the entry, which
// keeps it from being lent twice or evicted; `sql` is kept so that eviction can find its key in
// `index_`.
struct Statement::CacheEntry {
  std::string sql;
  sqlite3_stmt* statement = nullptr;
  bool in_use = false;
};

namespace {

// SQLite takes lengths as int, and a negative length means "read up to the NUL". A size of
// 2147483648 would turn negative in the cast, so it is refused first.
int text_size(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw Error(SQLITE_TOOBIG, "string or blob too big");
  return static_cast<int>(size);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(std::exchange(other.statement_, nullptr)), entry_(other.entry_) {}

// A moved-from statement holds null and releases nothing, so the handle is given up once.
Statement::~Statement() {
  if (statement_ == nullptr) return;
  if (entry_ == nullptr) {
    sqlite3_finalize(statement_);
    return;
  }
  connection_->give_back(entry_);
}

void Statement::check(int code) const {
  if (code != SQLITE_OK) connection_->fail(code);
}

void Statement::bind_int64(int index, std::int64_t value) { check(sqlite3_bind_int64(statement_, index, value)); }

void Statement::bind_double(int index, double value) { check(sqlite3_bind_double(statement_, index, value)); }

void Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may be gone
  // before `step`.
  check(sqlite3_bind_text(statement_, index, value.data(), text_size(value.size()), SQLITE_TRANSIENT));
}

void Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // An empty blob is still a blob, not NULL.
  static const std::uint8_t kEmpty = 0;
  // SQLite binds a null pointer as NULL whatever the length, and an empty span may have one, hence
  // the address of a real byte with length 0.
  const void* data = value.empty() ? &kEmpty : value.data();
  check(sqlite3_bind_blob(statement_, index, data, text_size(value.size()), SQLITE_TRANSIENT));
}

void Statement::bind_null(int index) { check(sqlite3_bind_null(statement_, index)); }

bool Statement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  connection_->fail(code);
}

int Statement::column_count() const { return sqlite3_column_count(statement_); }

bool Statement::column_is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(statement_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(statement_, column); }

std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(statement_, column);
  // The size is asked for after the text, because fetching the text may convert the value and the
  // size must be that of the converted form. Using it also keeps NUL bytes inside the text.
  const int size = sqlite3_column_bytes(statement_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

Bytes Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL; callers that must
  // tell them apart check `column_is_null` first.
  if (data == nullptr) return {};
  return Bytes(data, data + size);
}

namespace detail {

void require_value(const Statement& statement, int column) {
  // The range is checked before the NULL test, since SQLite leaves the result of reading a column
  // outside the row undefined.
  if (column >= statement.column_count()) {
    throw Error(0, "no column " + std::to_string(column) + " in the row");
  }
  if (statement.column_is_null(column)) throw Error(0, "unexpected NULL in column " + std::to_string(column));
}

}  // namespace detail

std::int32_t Column<std::int32_t>::read(const Statement& statement, int column) {
  // Reading 64 bits first brings the NULL check along and lets 2147483648 be refused instead of
  // wrapping to a negative number.
  const std::int64_t value = Column<std::int64_t>::read(statement, column);
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    throw Error(0, "the value in column " + std::to_string(column) + " does not fit 32 bits");
  }
  return static_cast<std::int32_t>(value);
}

// ---------------------------------------------------------------------------------------------
// Connection

std::unique_ptr<Connection> Connection::open(const std::filesystem::path& path, const ConnectOptions& options) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (code != SQLITE_OK) {
    // A failed open can still leave a handle, which owns the message, so the error is copied out
    // before the handle is closed.
    Error error(db ? sqlite3_extended_errcode(db) : code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    sqlite3_close(db);
    throw error;
  }
  std::unique_ptr<Connection> connection(new Connection(db, options));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  // Reading the journal mode is what touches the file first, so a file that is no database, or
  // cannot be opened, fails here rather than at the first query.
  connection->execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;");
  return connection;
}

Connection::Connection(sqlite3* db, const ConnectOptions& options) : db_(db), cache_limit_(options.statement_cache) {}

Connection::~Connection() {
  for (auto& entry : cache_) sqlite3_finalize(entry->statement);
  // Statements lent from this connection must be gone by now: their destructors call back into it.
  sqlite3_close_v2(db_);
}

void Connection::fail(int code) const {
  const int extended = sqlite3_extended_errcode(db_);
  throw Error(extended != SQLITE_OK ? extended : code, sqlite3_errmsg(db_));
}

Statement Connection::prepare(std::string_view sql) {
  const std::string key(sql);
  if (auto found = index_.find(key); found != index_.end()) {
    auto& entry = *found->second;
    if (!entry->in_use) {
      entry->in_use = true;
      // `splice` moves the node without invalidating iterators, so the one stored in `index_`
      // stays right.
      cache_.splice(cache_.begin(), cache_, found->second);
      return Statement(this, entry->statement, entry.get());
    }
    // The same text is already running (a nested use): give it a statement of its own.
    sqlite3_stmt* own = nullptr;
    const int code = sqlite3_prepare_v2(db_, sql.data(), text_size(sql.size()), &own, nullptr);
    if (code != SQLITE_OK) fail(code);
    return Statement(this, own, nullptr);
  }
  sqlite3_stmt* prepared = nullptr;
  const int code = sqlite3_prepare_v3(db_, sql.data(), text_size(sql.size()), SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
  if (code != SQLITE_OK) fail(code);
  // A text of only blanks or comments compiles without an error but yields no statement.
  if (prepared == nullptr) throw Error(SQLITE_MISUSE, "the statement text is empty");
  auto entry = std::make_unique<Statement::CacheEntry>();
  entry->sql = key;
  entry->statement = prepared;
  entry->in_use = true;
  Statement::CacheEntry* raw = entry.get();
  cache_.push_front(std::move(entry));
  index_[key] = cache_.begin();
  // Keep at most the limit, dropping the least recently used statements not in use.
  auto victim = cache_.end();
  // Walks from the back. With a limit of 2 and new, B, C in the list, C is finalized and the loop
  // ends. The new entry is in use and so survives even a limit of 0, and the cache stays above its
  // limit while the other entries are in use too.
  while (cache_.size() > cache_limit_ && victim != cache_.begin()) {
    --victim;
    if ((*victim)->in_use) continue;
    sqlite3_finalize((*victim)->statement);
    index_.erase((*victim)->sql);
    victim = cache_.erase(victim);
  }
  return Statement(this, prepared, raw);
}

void Connection::give_back(Statement::CacheEntry* entry) {
  // The result is ignored because reset repeats the error of the last `step`, which has already
  // been thrown. Clearing the bindings afterwards frees the copied values and keeps them out of
  // the next use.
  sqlite3_reset(entry->statement);
  sqlite3_clear_bindings(entry->statement);
  entry->in_use = false;
}

void Connection::execute_batch(std::string_view sql) {
  // `sqlite3_exec` needs a NUL-terminated text, which a view does not promise. When a statement
  // fails, the ones before it stay in effect unless the caller has a transaction open.
  const std::string text(sql);
  char* message = nullptr;
  const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (code != SQLITE_OK) {
    const int extended = sqlite3_extended_errcode(db_);
    std::string what = message ? message : sqlite3_errstr(code);
    sqlite3_free(message);
    throw Error(extended != SQLITE_OK ? extended : code, std::move(what));
  }
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Only INSERT, UPDATE and DELETE set this count, so after a BEGIN or CREATE it is still that of an
// earlier statement.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

void Connection::ping() { (void)query_one<std::int64_t>("SELECT 1"); }

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Connection& connection, Mode mode) : connection_(connection) {
  // If BEGIN throws, the object was never built and no ROLLBACK follows. Immediate takes the write
  // lock here; the deferred form waits until a statement needs a lock.
  connection_.execute(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    connection_.execute("ROLLBACK");
  } catch (const Error&) {
    // SQLite may have rolled back already (after a failed COMMIT, for example).
  }
}

void Transaction::commit() {
  connection_.execute("COMMIT");
  // Cleared only after COMMIT succeeded, so a failed one still leads to the ROLLBACK in the
  // destructor.
  open_ = false;
}

}  // namespace vortan::db
