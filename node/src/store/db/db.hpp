// Opening the node's database: the folder, the pool with the node's connection settings, the
// first connection and the migrations, before any feature touches it. Also the rule by which
// repositories bind unsigned 64-bit numbers.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/runtime/wait_list.hpp"
#include "store/db/pool.hpp"

namespace vortan::db {

// Creates the parent folder (NodeError Io on failure), opens the pool and its first connection
// at once (Db: a file that cannot be opened fails here, not at the first query), and runs every
// migration on it (Storage "The database migration failed: {detail}.").
runtime::Task<Pool> open(std::filesystem::path path, PoolOptions options = {});

// The number as a signed 64-bit number for binding; above 2^63 - 1 it throws NodeError
// InvalidInput "The number is too large.".
std::int64_t to_i64(std::uint64_t value);

}  // namespace vortan::db
