// The statements of `receipts_received`: the best speed receipt of each owner, period and step.
// Owners are stored as "0x" and 40 lower-case hex digits, signatures as "0x" and 130. Every
// unsigned 64-bit value goes through db::to_i64 before a statement runs (NodeError InvalidInput
// "The number is too large."). Each function runs on the connection it is given; callers run it
// on the blocking pool (db::Pool::run).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "store/db/connection.hpp"

namespace vortan::features::offers::repo {

// Inserts the receipt, or replaces the stored one of its check only when `points` is higher.
// Whether a row changed.
bool upsert_receipt(db::Connection& connection, const std::string& owner, std::uint64_t period,
                    std::uint64_t step, std::uint64_t points, const std::string& signature);
// Whether a receipt of the check is stored.
bool has_receipt(db::Connection& connection, const std::string& owner, std::uint64_t period, std::uint64_t step);
// The stored points (0 for a negative value) and signature text.
std::optional<std::pair<std::uint64_t, std::string>> find_receipt(db::Connection& connection,
                                                                  const std::string& owner, std::uint64_t period,
                                                                  std::uint64_t step);

}  // namespace vortan::features::offers::repo
