/*
 * Counts outbox rows by exact business key or by leading text, one read-only query each.
 */
#include "store/outbox/outbox.hpp"

namespace vortan::outbox {

bool count_confirmed(db::Connection& connection, const std::string& business_key) {
  return connection.query_one<std::int64_t>(
             "SELECT COUNT(*) FROM outbox WHERE business_key = ? AND state = 'confirmed'", business_key) > 0;
}

std::uint64_t count_with_prefix(db::Connection& connection, std::string_view prefix) {
  // The prefix length is bound beside its text: "ab:" compares the first 3 characters, so % and _
  // have no special meaning.
  const auto count = connection.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM outbox WHERE substr(business_key, 1, ?) = ?", static_cast<std::int64_t>(prefix.size()),
      std::string(prefix));
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace vortan::outbox
