// The thin layer over SQLite that every repository uses: one connection with its settings and a
// cache of prepared statements, statements whose parameters are always bound (never spliced into
// the text), typed reading of rows, and transactions. A connection is used by one thread at a
// time; the pool (store/db/pool.hpp) hands connections out and runs the work on the blocking
// pool. Failures throw db::Error with SQLite's extended result code and message.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "store/db/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vortan::db {

using Bytes = std::vector<std::uint8_t>;

struct ConnectOptions {
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t statement_cache = 100;
};

class Connection;

// A prepared statement. One taken from the connection's cache goes back there, reset, when this
// object is destroyed. Requires: the connection outlives it.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in SQLite.
  void bind_int64(int index, std::int64_t value);
  void bind_double(int index, double value);
  void bind_text(int index, std::string_view value);
  void bind_blob(int index, std::span<const std::uint8_t> value);
  void bind_null(int index);

  // Advances to the next row: true when one is ready, false when the statement is done.
  bool step();

  // Columns are numbered from 0, as in SQLite.
  int column_count() const;
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  Bytes column_blob(int column) const;

 private:
  friend class Connection;
  struct CacheEntry;
  Statement(Connection* connection, sqlite3_stmt* statement, CacheEntry* entry)
      : connection_(connection), statement_(statement), entry_(entry) {}
  void check(int code) const;

  Connection* connection_;
  sqlite3_stmt* statement_;
  CacheEntry* entry_;  // null for a statement outside the cache, which is finalized instead
};

// Binding of parameter values: signed integers, bool (0 or 1), double, text, blobs, null and
// std::optional of those. Unsigned 64-bit numbers are refused at compile time: convert them with
// db::to_i64 first, which refuses values SQLite cannot hold.
template <class T>
void bind_value(Statement& statement, int index, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    statement.bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<V>) {
    static_assert(std::is_signed_v<V> || sizeof(V) < 8, "convert unsigned 64-bit numbers with db::to_i64");
    statement.bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<V>) {
    statement.bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_same_v<V, std::nullopt_t>) {
    statement.bind_null(index);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    statement.bind_text(index, std::string_view(value));
  } else if constexpr (std::is_convertible_v<const V&, std::span<const std::uint8_t>>) {
    statement.bind_blob(index, std::span<const std::uint8_t>(value));
  } else {
    if (value) {
      bind_value(statement, index, *value);
    } else {
      statement.bind_null(index);
    }
  }
}

// Reading of one column as T: std::int64_t (and narrower signed integers, checked), bool,
// double, std::string, Bytes, or std::optional of those for a column that may be NULL. A NULL in
// a column read as anything but std::optional is an error.
template <class T>
struct Column {
  static T read(const Statement& statement, int column);
};

namespace detail {
// Throws unless the column holds a value.
void require_value(const Statement& statement, int column);
}  // namespace detail

template <>
struct Column<std::int64_t> {
  static std::int64_t read(const Statement& statement, int column) {
    detail::require_value(statement, column);
    return statement.column_int64(column);
  }
};

template <>
struct Column<std::int32_t> {
  static std::int32_t read(const Statement& statement, int column);
};

template <>
struct Column<bool> {
  static bool read(const Statement& statement, int column) { return Column<std::int64_t>::read(statement, column) != 0; }
};

template <>
struct Column<double> {
  static double read(const Statement& statement, int column) {
    detail::require_value(statement, column);
    return statement.column_double(column);
  }
};

template <>
struct Column<std::string> {
  static std::string read(const Statement& statement, int column) {
    detail::require_value(statement, column);
    return statement.column_text(column);
  }
};

template <>
struct Column<Bytes> {
  static Bytes read(const Statement& statement, int column) {
    detail::require_value(statement, column);
    return statement.column_blob(column);
  }
};

template <class T>
struct Column<std::optional<T>> {
  static std::optional<T> read(const Statement& statement, int column) {
    if (statement.column_is_null(column)) return std::nullopt;
    return Column<T>::read(statement, column);
  }
};

namespace detail {

template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};

template <class T>
T read_row(const Statement& statement) {
  if constexpr (IsTuple<T>::value) {
    return [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      return T{Column<std::tuple_element_t<Is, T>>::read(statement, static_cast<int>(Is))...};
    }(std::make_index_sequence<std::tuple_size_v<T>>{});
  } else {
    return Column<T>::read(statement, 0);
  }
}

}  // namespace detail

class Connection {
 public:
  // Opens (creating when missing) the database file and applies the node's settings: journal
  // mode WAL, foreign keys on, synchronous NORMAL, in that order, and the busy time-out.
  static std::unique_ptr<Connection> open(const std::filesystem::path& path, const ConnectOptions& options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement for the text, from the cache when it was prepared before.
  Statement prepare(std::string_view sql);

  // Runs one statement with its parameters (bound in order from 1); returns the rows it changed.
  template <class... Args>
  std::int64_t execute(std::string_view sql, const Args&... args) {
    Statement statement = prepare(sql);
    bind_all(statement, args...);
    while (statement.step()) {
    }
    return changes();
  }

  // The first row as T (a column type, or a std::tuple of them), or none when there is none.
  template <class T, class... Args>
  std::optional<T> query_optional(std::string_view sql, const Args&... args) {
    Statement statement = prepare(sql);
    bind_all(statement, args...);
    if (!statement.step()) return std::nullopt;
    return detail::read_row<T>(statement);
  }

  // The first row as T; a query without a row is an error.
  template <class T, class... Args>
  T query_one(std::string_view sql, const Args&... args) {
    auto row = query_optional<T>(sql, args...);
    if (!row) throw Error(0, "no rows returned by a query that expected to return at least one row");
    return std::move(*row);
  }

  template <class T, class... Args>
  std::vector<T> query_all(std::string_view sql, const Args&... args) {
    Statement statement = prepare(sql);
    bind_all(statement, args...);
    std::vector<T> rows;
    while (statement.step()) rows.push_back(detail::read_row<T>(statement));
    return rows;
  }

  // Runs a text of several statements separated by semicolons, comments allowed, with no
  // parameters. For fixed texts built into the program only (migrations).
  void execute_batch(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // False while a transaction is open.
  bool autocommit() const;
  // A cheap round trip that fails when the connection is no longer usable.
  void ping();

  sqlite3* handle() const { return db_; }
  [[noreturn]] void fail(int code) const;

 private:
  friend class Statement;
  Connection(sqlite3* db, const ConnectOptions& options);

  template <class... Args>
  static void bind_all(Statement& statement, const Args&... args) {
    int index = 1;
    (bind_value(statement, index++, args), ...);
  }

  void give_back(Statement::CacheEntry* entry);

  sqlite3* db_;
  std::size_t cache_limit_;
  std::list<std::unique_ptr<Statement::CacheEntry>> cache_;  // most recently used first
  std::unordered_map<std::string, std::list<std::unique_ptr<Statement::CacheEntry>>::iterator> index_;
};

// A transaction on one connection: rolled back when destroyed without commit().
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  explicit Transaction(Connection& connection, Mode mode = Mode::Deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

}  // namespace vortan::db
