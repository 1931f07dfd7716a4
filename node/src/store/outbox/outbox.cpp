#include "store/outbox/outbox.hpp"

namespace vortan::outbox {

runtime::Task<bool> count_confirmed(const db::Pool& pool, std::string business_key) {
  const std::int64_t count = co_await pool.run(
      [](db::Connection& connection, const std::string& key) {
        return connection.query_one<std::int64_t>(
            "SELECT COUNT(*) FROM outbox WHERE business_key = ? AND state = 'confirmed'", key);
      },
      std::move(business_key));
  co_return count > 0;
}

}  // namespace vortan::outbox
