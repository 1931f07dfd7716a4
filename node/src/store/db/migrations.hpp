// The schema of `node.db` as an ordered list of forward migrations built into the program, and
// the runner that brings a database up to the newest version. An applied migration's text never
// changes (its SHA-384 checksum is recorded and compared at every start); every schema change is
// a new migration. The runner keeps one row per applied migration in `schema_migrations`.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "store/db/connection.hpp"

namespace vortan::db {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;  // one batch: several statements and comment lines
};

extern const std::array<Migration, 12> MIGRATIONS;

inline constexpr std::string_view kMigrationTable = "schema_migrations";

// SHA-384 of the text's bytes exactly as stored.
std::array<std::uint8_t, 48> migration_checksum(std::string_view sql);

// Applies, in ascending order of version, each migration of `migrations` that the database has
// not recorded, each in its own transaction, after checking that nothing recorded is unknown,
// partly applied or changed. Throws NodeError::Storage "The database migration failed: {detail}.";
// the migrations applied before a failing one stay applied.
void migrate(Connection& connection, std::span<const Migration> migrations = MIGRATIONS);

}  // namespace vortan::db
