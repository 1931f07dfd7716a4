// The outbox of contract transactions: each operation is a row under its business key (kind,
// a colon and the ids it concerns) moving from 'pending' to 'sent' to 'confirmed' or 'failed'.
// This part answers whether an operation is already confirmed, so that callers do not send it
// again. Each function runs one statement on the connection it is given; callers run it on the
// blocking pool (db::Pool::run).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/db/connection.hpp"

namespace vortan::outbox {

// Whether the row under the business key (compared exactly) is in state 'confirmed'; false
// without a row. Throws db::Error.
bool count_confirmed(db::Connection& connection, const std::string& business_key);

// How many rows, in any state, have a business key that begins with `prefix` (compared exactly, no
// pattern). Throws db::Error.
std::uint64_t count_with_prefix(db::Connection& connection, std::string_view prefix);

}  // namespace vortan::outbox
