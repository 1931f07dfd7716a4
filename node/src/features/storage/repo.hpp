// The statements of `stored_shards`. Writing: every unsigned 64-bit value goes through
// db::to_i64 before the statement runs (NodeError InvalidInput "The number is too large."),
// amounts are decimal text, a root "0x" and 64 lower-case hex digits. Reading back: negative
// numbers are 0, a slot outside 0..2^32-1 is 2^32-1, an amount that is not unsigned decimal text
// of at most 128 bits (one leading "+" allowed) is 0, a malformed root or an unknown state fails
// the row with a storage error. Each function runs on the connection it is given; callers run it
// on the blocking pool (db::Pool::run).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/storage/types.hpp"
#include "store/db/connection.hpp"

namespace vortan::features::storage::repo {

// Every leading "0x" removed, then an even number of hex digits of either case giving exactly 32
// bytes. NodeError Storage "Malformed hex value in the database." or "A 32-byte value in the
// database is malformed.".
Digest parse_bytes32(std::string_view text);
// Unsigned decimal text (one leading "+" allowed) of at most 128 bits; 0 for anything else.
U128 parse_amount(std::string_view text);

// The sum of the sizes of the held rows whose shard file lies in `folder` (its text followed by a
// separator begins the row's path); 0 when the sum is negative. The rows of a folder given up stay,
// for the contracts they still stand for, but take no room in another.
std::uint64_t used_bytes(db::Connection& connection, const std::filesystem::path& folder);
// Whether the order has a held row, in any slot.
bool holds_order(db::Connection& connection, std::uint64_t order_id);
// The order id and slot of every held row.
std::vector<std::pair<std::uint64_t, std::uint32_t>> held_slots(db::Connection& connection);
// Writes the row, replacing an older one of the same order and slot in every column: created_at
// and updated_at are `now`, first_period, match_tx and error NULL.
void upsert(db::Connection& connection, const NewStoredShard& shard, ShardState state, std::uint64_t now);
std::optional<StoredShard> find(db::Connection& connection, std::uint64_t order_id, std::uint32_t slot);
// By order id, then slot.
std::vector<StoredShard> list_by_state(db::Connection& connection, ShardState state);
// Newest first: created_at descending, then order id descending, then slot ascending.
std::vector<StoredShard> list_all(db::Connection& connection);
// Exact comparison of the owner text, letter case included.
bool has_matched(db::Connection& connection, const std::string& owner);
// Neither update looks at the row's state; a missing row is no error.
void mark_matched(db::Connection& connection, std::uint64_t order_id, std::uint32_t slot, const std::string& tx,
                  std::optional<std::uint64_t> first_period, std::uint64_t now);
void set_state(db::Connection& connection, std::uint64_t order_id, std::uint32_t slot, ShardState state,
               const std::optional<std::string>& error, std::uint64_t updated_at);

}  // namespace vortan::features::storage::repo
