// The node's one `wallet` row: which wallet the node uses, its address text and, for an in-node
// wallet, where its keystore file was written. Every call takes a connection of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/db/pool.hpp"

namespace vortan::features::wallet::repo {

inline constexpr std::string_view kLocalKind = "local";
inline constexpr std::string_view kMetamaskKind = "metamask";

struct WalletRow {
  std::string kind;     // "local" or "metamask"
  std::string address;  // as stored: "0x" and 40 lower-case hexadecimal digits when this node wrote it
  std::optional<std::string> keystore;

  friend bool operator==(const WalletRow&, const WalletRow&) = default;
};

// None when the node has no wallet. Throws NodeError (kind Db).
runtime::Task<std::optional<WalletRow>> get_wallet(const db::Pool& pool);

// Inserts the row or replaces its kind, address and keystore; an existing row keeps its first
// created_at. Throws NodeError (kind Db).
runtime::Task<void> save_wallet_row(const db::Pool& pool, std::string kind, std::string address,
                                    std::optional<std::string> keystore, std::int64_t created_at);

}  // namespace vortan::features::wallet::repo
