#include "store/outbox/outbox.hpp"

namespace vortan::outbox {

bool count_confirmed(db::Connection& connection, const std::string& business_key) {
  return connection.query_one<std::int64_t>(
             "SELECT COUNT(*) FROM outbox WHERE business_key = ? AND state = 'confirmed'", business_key) > 0;
}

}  // namespace vortan::outbox
