// The error value of the SQL access layer: SQLite's result code and its message. It is the node
// error's database detail, so that a failure passes from a repository to the edges unchanged.
#pragma once

#include "base/error.hpp"

namespace vortan::db {

using Error = DbError;

}  // namespace vortan::db
