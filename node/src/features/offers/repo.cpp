/*
 * Stores and looks up speed receipts by owner, period and step. The upsert keeps only the highest
 * points for each such key, leaving the comparison to SQL so that deciding and writing are one
 * statement; the two lookups use the same three columns.
 */
#include "features/offers/repo.hpp"

#include <tuple>

#include "store/db/db.hpp"

namespace vortan::features::offers::repo {

bool upsert_receipt(db::Connection& connection, const std::string& owner, std::uint64_t period,
                    std::uint64_t step, std::uint64_t points, const std::string& signature) {
  // The WHERE applies only to the update on conflict. With 10 points stored, an offer of 10 or 9
  // changes no row and returns false, while 12 replaces points and signature together, so the
  // signature always belongs to the stored points.
  const std::int64_t changed = connection.execute(
      "INSERT INTO receipts_received (owner, period, step, points, signature) VALUES (?, ?, ?, ?, ?)\n"
      "         ON CONFLICT(owner, period, step) DO UPDATE SET points = excluded.points, signature = "
      "excluded.signature\n"
      "         WHERE excluded.points > receipts_received.points",
      owner, db::to_i64(period), db::to_i64(step), db::to_i64(points), signature);
  return changed > 0;
}

bool has_receipt(db::Connection& connection, const std::string& owner, std::uint64_t period, std::uint64_t step) {
  // COUNT yields one row even when nothing matches, so query_one always has a row to read.
  return connection.query_one<std::int64_t>(
             "SELECT COUNT(*) FROM receipts_received WHERE owner = ? AND period = ? AND step = ?", owner,
             db::to_i64(period), db::to_i64(step)) > 0;
}

std::optional<std::pair<std::uint64_t, std::string>> find_receipt(db::Connection& connection,
                                                                  const std::string& owner, std::uint64_t period,
                                                                  std::uint64_t step) {
  const auto row = connection.query_optional<std::tuple<std::int64_t, std::string>>(
      "SELECT points, signature FROM receipts_received WHERE owner = ? AND period = ? AND step = ?", owner,
      db::to_i64(period), db::to_i64(step));
  if (!row) return std::nullopt;
  const std::int64_t points = std::get<0>(*row);
  // Clamped before the cast, which would turn a stored -1 into 2^64 - 1 and make it look like the
  // best receipt possible.
  return std::make_pair(points < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(points), std::get<1>(*row));
}

}  // namespace vortan::features::offers::repo
