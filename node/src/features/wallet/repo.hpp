// The node's one `wallet` row: which wallet the node uses, its address text and, for an in-node
// wallet, where its keystore file was written. Each function runs one statement on the connection
// it is given; the wallet service runs it on the blocking pool (db::Pool::run).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db/connection.hpp"

namespace vortan::features::wallet::repo {

inline constexpr std::string_view kLocalKind = "local";
inline constexpr std::string_view kMetamaskKind = "metamask";

struct WalletRow {
  std::string kind;     // "local" or "metamask"
  std::string address;  // as stored: "0x" and 40 lower-case hexadecimal digits when this node wrote it
  std::optional<std::string> keystore;

  friend bool operator==(const WalletRow&, const WalletRow&) = default;
};

// None when the node has no wallet. Throws db::Error.
std::optional<WalletRow> get_wallet(db::Connection& connection);

// Inserts the row or replaces its kind, address and keystore; an existing row keeps its first
// created_at. Throws db::Error.
void save_wallet_row(db::Connection& connection, std::string_view kind, const std::string& address,
                     const std::optional<std::string>& keystore, std::int64_t created_at);

}  // namespace vortan::features::wallet::repo
