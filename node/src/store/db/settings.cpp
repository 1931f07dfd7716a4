/*
 * Reads and writes single `kv` rows as captureless jobs on the pool, with the strings passed as
 * owned arguments because a started job may outlive a cancelled caller.
 */
#include "store/db/settings.hpp"

namespace vortan::db {

runtime::Task<std::optional<std::string>> kv_get(const Pool& pool, std::string key) {
  co_return co_await pool.run(
      [](Connection& connection, const std::string& name) {
        return connection.query_optional<std::string>("SELECT value FROM kv WHERE key = ?", name);
      },
      std::move(key));
}

runtime::Task<void> kv_set(const Pool& pool, std::string key, std::string value) {
  co_await pool.run(
      [](Connection& connection, const std::string& name, const std::string& text) {
        // ON CONFLICT(key) needs a primary key or unique index on `key`; without one the statement
        // fails, even for a new key.
        connection.execute(
            "INSERT INTO kv (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", name,
            text);
      },
      std::move(key), std::move(value));
}

}  // namespace vortan::db
