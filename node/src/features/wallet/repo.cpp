#include "features/wallet/repo.hpp"

#include <tuple>

namespace vortan::features::wallet::repo {

runtime::Task<std::optional<WalletRow>> get_wallet(const db::Pool& pool) {
  using Row = std::tuple<std::string, std::string, std::optional<std::string>>;
  auto row = co_await pool.run([](db::Connection& connection) {
    return connection.query_optional<Row>("SELECT kind, address, keystore FROM wallet WHERE id = 1");
  });
  if (!row) co_return std::nullopt;
  auto& [kind, address, keystore] = *row;
  co_return WalletRow{std::move(kind), std::move(address), std::move(keystore)};
}

runtime::Task<void> save_wallet_row(const db::Pool& pool, std::string kind, std::string address,
                                    std::optional<std::string> keystore, std::int64_t created_at) {
  co_await pool.run(
      [](db::Connection& connection, const std::string& kind_text, const std::string& address_text,
         const std::optional<std::string>& keystore_text, std::int64_t created) {
        connection.execute(
            "INSERT INTO wallet (id, kind, address, keystore, created_at) VALUES (1, ?, ?, ?, ?)\n"
            "         ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, address = excluded.address, "
            "keystore = excluded.keystore",
            kind_text, address_text, keystore_text, created);
      },
      std::move(kind), std::move(address), std::move(keystore), created_at);
}

}  // namespace vortan::features::wallet::repo
