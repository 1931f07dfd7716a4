/*
 * Reads and writes the last signed speed receipt for a provider's check. Callers that derive new
 * points from the stored ones must put the read and the write in one transaction, since neither
 * function opens its own.
 */
#include "features/receipts/repo.hpp"

namespace vortan::features::receipts::repo {

std::optional<std::int64_t> signed_points(db::Connection& connection, const std::string& provider,
                                          std::int64_t period, std::int64_t step) {
  return connection.query_optional<std::int64_t>(
      "SELECT points FROM receipts_signed WHERE provider = ? AND period = ? AND step = ?", provider, period, step);
}

// Overwrites without comparing points, so a lower number replaces a higher one too.
void save_receipt(db::Connection& connection, const SignedReceipt& receipt) {
  connection.execute(
      "INSERT INTO receipts_signed (provider, period, step, points, signature) VALUES (?, ?, ?, ?, ?)\n"
      "             ON CONFLICT(provider, period, step) DO UPDATE SET points = excluded.points, "
      "signature = excluded.signature",
      receipt.provider, receipt.period, receipt.step, receipt.points, receipt.signature);
}

}  // namespace vortan::features::receipts::repo
