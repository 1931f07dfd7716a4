/*
 * Reads and upserts the wallet row, which is kept at id 1 so that saving another wallet replaces
 * the earlier one.
 */
#include "features/wallet/repo.hpp"

#include <tuple>

namespace vortan::features::wallet::repo {

std::optional<WalletRow> get_wallet(db::Connection& connection) {
  using Row = std::tuple<std::string, std::string, std::optional<std::string>>;
  auto row = connection.query_optional<Row>("SELECT kind, address, keystore FROM wallet WHERE id = 1");
  if (!row) return std::nullopt;
  auto& [kind, address, keystore] = *row;
  return WalletRow{std::move(kind), std::move(address), std::move(keystore)};
}

// created_at is left out of the update list, so it counts only on the first insert. An empty
// keystore overwrites the stored one with NULL, which clears the old path when a browser wallet
// takes over.
void save_wallet_row(db::Connection& connection, std::string_view kind, const std::string& address,
                     const std::optional<std::string>& keystore, std::int64_t created_at) {
  connection.execute(
      "INSERT INTO wallet (id, kind, address, keystore, created_at) VALUES (1, ?, ?, ?, ?)\n"
      "         ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, address = excluded.address, "
      "keystore = excluded.keystore",
      kind, address, keystore, created_at);
}

}  // namespace vortan::features::wallet::repo
