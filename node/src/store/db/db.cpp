/*
 * Creates the parent folder, builds the pool and runs the migrations through it before returning
 * it, so a caller of `open` receives a pool only once its schema is up to date.
 */
#include "store/db/db.hpp"

#include <limits>
#include <system_error>

#include "store/db/migrations.hpp"

namespace vortan::db {

runtime::Task<Pool> open(std::filesystem::path path, PoolOptions options) {
  // A bare name such as `node.db` has no parent path, and then there is no folder to create.
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) throw NodeError::io(error);
  }
  Pool pool(std::move(path), std::move(options));
  co_await pool.run([](Connection& connection) { migrate(connection); });
  co_return pool;
}

std::int64_t to_i64(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw NodeError::invalid_input("The number is too large.");
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace vortan::db
