// The outbox of contract transactions: each operation is a row under its business key (kind,
// a colon and the ids it concerns) moving from 'pending' to 'sent' to 'confirmed' or 'failed'.
// This part answers whether an operation is already confirmed, so that callers do not send it
// again.
#pragma once

#include <string>

#include "store/db/pool.hpp"

namespace vortan::outbox {

// True when the row under the business key is in state 'confirmed'. Throws NodeError (kind Db).
runtime::Task<bool> count_confirmed(const db::Pool& pool, std::string business_key);

}  // namespace vortan::outbox
