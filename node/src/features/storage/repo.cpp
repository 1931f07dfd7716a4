/*
 * Keeps the stored shards in one table row per order and slot. A new shard enters through upsert,
 * later changes go through mark_matched and set_state, and full rows come back as a Row that
 * to_shard turns into a StoredShard. The space and slot queries count a shard as held while it is
 * received, matching or matched; released and rejected rows stay in the table but take no space
 * and do not block their order.
 */
#include "features/storage/repo.hpp"

#include <limits>
#include <tuple>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "store/db/db.hpp"

namespace vortan::features::storage {

// These names are the stored text. Renaming one makes existing rows unreadable to
// parse_shard_state, and the SQL below spells several of them out as literals that must change
// with it.
std::string_view shard_state_name(ShardState state) {
  switch (state) {
    case ShardState::Received: return "received";
    case ShardState::Matching: return "matching";
    case ShardState::Matched: return "matched";
    case ShardState::Released: return "released";
    case ShardState::Rejected: return "rejected";
  }
  return "received";
}

ShardState parse_shard_state(std::string_view text) {
  // The inverse of shard_state_name, found by trying each state. A new state must join this list
  // too, or its rows can be written but not read.
  for (auto state : {ShardState::Received, ShardState::Matching, ShardState::Matched, ShardState::Released,
                     ShardState::Rejected}) {
    if (shard_state_name(state) == text) return state;
  }
  throw NodeError::storage("Unknown shard state: " + std::string(text) + ".");
}

namespace repo {
namespace {

// The order of these columns, of the types in Row and of the names bound in to_shard must agree.
// Neighbours of the same type, such as leaf_count and size, would swap without a compile error.
constexpr std::string_view kColumns =
    "SELECT order_id, slot, owner, root, leaf_count, size, path, state, created_at, price,\n"
    "duration, step, checks, per_check, collateral, first_period, match_tx, error, updated_at\n";

using Row = std::tuple<std::int64_t, std::int64_t, std::string, std::string, std::int64_t, std::int64_t,
                       std::string, std::string, std::int64_t, std::string, std::int64_t, std::int64_t,
                       std::int64_t, std::string, std::string, std::optional<std::int64_t>,
                       std::optional<std::string>, std::optional<std::string>, std::int64_t>;

std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

std::uint32_t slot_of(std::int64_t value) {
  // Clamped rather than cast: 4294967296 would wrap to 0 and pass for a real slot, whereas here it
  // becomes 4294967295.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::string amount_text(const U128& amount) { return amount.str(); }

StoredShard to_shard(Row row) {
  auto& [order_id, slot, owner, root, leaf_count, size, path, state, created_at, price, duration, step, checks,
         per_check, collateral, first_period, match_tx, error, updated_at] = row;
  StoredShard shard;
  shard.order_id = non_negative(order_id);
  shard.slot = slot_of(slot);
  shard.owner = std::move(owner);
  shard.root = parse_bytes32(root);
  shard.leaf_count = non_negative(leaf_count);
  shard.size = non_negative(size);
  shard.path = std::move(path);
  shard.state = parse_shard_state(state);
  shard.created_at = non_negative(created_at);
  shard.price = parse_amount(price);
  shard.duration = non_negative(duration);
  shard.step = non_negative(step);
  shard.checks = non_negative(checks);
  shard.per_check = parse_amount(per_check);
  shard.collateral = parse_amount(collateral);
  // A NULL period stays empty, so that it is not mistaken for period 0.
  if (first_period) shard.first_period = non_negative(*first_period);
  shard.match_tx = std::move(match_tx);
  shard.error = std::move(error);
  shard.updated_at = non_negative(updated_at);
  return shard;
}

std::vector<StoredShard> to_shards(std::vector<Row> rows) {
  std::vector<StoredShard> shards;
  shards.reserve(rows.size());
  // One row that throws fails the whole list; no partial list is returned.
  for (auto& row : rows) shards.push_back(to_shard(std::move(row)));
  return shards;
}

}  // namespace

Digest parse_bytes32(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  // hex::decode would take one more "0X" prefix; the stored text has none left to give.
  std::optional<std::vector<std::uint8_t>> bytes;
  if (!text.starts_with("0X")) bytes = hex::decode(text);
  if (!bytes) throw NodeError::storage("Malformed hex value in the database.");
  // The copy below has no bound of its own, so the length must be settled first.
  if (bytes->size() != 32) throw NodeError::storage("A 32-byte value in the database is malformed.");
  Digest digest;
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

U128 parse_amount(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  const U128 max = std::numeric_limits<U128>::max();
  U128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests value * 10 + digit against the maximum without computing it, as that could overflow.
    // With a maximum of 255, the digit 5 allows a value up to 25 (255 fits), and the digit 6 only
    // up to 24 (256 does not).
    if (value > (max - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// The closing separator keeps sibling folders apart: "/data/a" is compared as "/data/a/", so
// "/data/ab/1/0.shard" is not counted. COALESCE covers the case of no matching row, where SUM
// gives NULL.
std::uint64_t used_bytes(db::Connection& connection, const std::filesystem::path& folder) {
  // Compared as text, never as a pattern: a folder's name may hold "%" or "_".
  const std::string inside = (folder / "").string();
  return non_negative(connection.query_one<std::int64_t>(
      "SELECT COALESCE(SUM(size), 0)\nFROM stored_shards\nWHERE state IN ('received', 'matching', 'matched')\n"
      "AND substr(path, 1, length(?)) = ?",
      inside, inside));
}

bool holds_order(db::Connection& connection, std::uint64_t order_id) {
  const std::int64_t order = db::to_i64(order_id);
  return connection
      .query_optional<std::int64_t>(
          "SELECT slot FROM stored_shards\nWHERE order_id = ? AND state IN ('received', 'matching', 'matched')", order)
      .has_value();
}

// StorageService::remove_cut_puts deletes final-named shard files whose slot is missing from this
// list, so a state left out of the query would cost the files of its shards.
std::vector<std::pair<std::uint64_t, std::uint32_t>> held_slots(db::Connection& connection) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> held;
  for (const auto& [order_id, slot] : connection.query_all<std::tuple<std::int64_t, std::int64_t>>(
           "SELECT order_id, slot FROM stored_shards\nWHERE state IN ('received', 'matching', 'matched')")) {
    held.emplace_back(non_negative(order_id), slot_of(slot));
  }
  return held;
}

void upsert(db::Connection& connection, const NewStoredShard& shard, ShardState state, std::uint64_t now) {
  // The conversions come before the statement, so a number that is too large throws while an older
  // row is still untouched.
  const std::int64_t order_id = db::to_i64(shard.order_id);
  const std::int64_t leaf_count = db::to_i64(shard.leaf_count);
  const std::int64_t size = db::to_i64(shard.size);
  const std::int64_t at = db::to_i64(now);
  const std::int64_t duration = db::to_i64(shard.duration);
  const std::int64_t step = db::to_i64(shard.step);
  const std::int64_t checks = db::to_i64(shard.checks);
  // The values follow the column list, with `at` given twice, for created_at and updated_at. On a
  // conflict the three columns set to NULL also clear what an earlier contract for the slot left
  // behind.
  connection.execute(
      "INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at,\n"
      "price, duration, step, checks, per_check, collateral, first_period, match_tx, error, updated_at)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL, ?)\n"
      "ON CONFLICT(order_id, slot) DO UPDATE SET owner = excluded.owner, root = excluded.root,\n"
      "leaf_count = excluded.leaf_count, size = excluded.size, path = excluded.path,\n"
      "state = excluded.state, created_at = excluded.created_at, price = excluded.price,\n"
      "duration = excluded.duration, step = excluded.step, checks = excluded.checks,\n"
      "per_check = excluded.per_check,\n"
      "collateral = excluded.collateral, first_period = NULL, match_tx = NULL, error = NULL,\n"
      "updated_at = excluded.updated_at",
      order_id, static_cast<std::int64_t>(shard.slot), shard.owner, hex::encode_prefixed(shard.root), leaf_count,
      size, shard.path.string(), shard_state_name(state), at, amount_text(shard.price), duration, step, checks,
      amount_text(shard.per_check), amount_text(shard.collateral), at);
}

std::optional<StoredShard> find(db::Connection& connection, std::uint64_t order_id, std::uint32_t slot) {
  const std::int64_t order = db::to_i64(order_id);
  auto row = connection.query_optional<Row>(std::string(kColumns) + "FROM stored_shards WHERE order_id = ? AND slot = ?",
                                            order, static_cast<std::int64_t>(slot));
  if (!row) return std::nullopt;
  return to_shard(std::move(*row));
}

std::vector<StoredShard> list_by_state(db::Connection& connection, ShardState state) {
  return to_shards(connection.query_all<Row>(
      std::string(kColumns) + "FROM stored_shards WHERE state = ? ORDER BY order_id, slot", shard_state_name(state)));
}

std::vector<StoredShard> list_all(db::Connection& connection) {
  return to_shards(connection.query_all<Row>(std::string(kColumns) +
                                             "FROM stored_shards ORDER BY created_at DESC, order_id DESC, slot"));
}

bool has_matched(db::Connection& connection, const std::string& owner) {
  return connection.query_one<std::int64_t>(
             "SELECT COUNT(*) FROM stored_shards WHERE owner = ? AND state = 'matched'", owner) > 0;
}

void mark_matched(db::Connection& connection, std::uint64_t order_id, std::uint32_t slot, const std::string& tx,
                  std::optional<std::uint64_t> first_period, std::uint64_t now) {
  const std::int64_t order = db::to_i64(order_id);
  // Without a first period NULL is written, which also clears one recorded earlier.
  std::optional<std::int64_t> first;
  if (first_period) first = db::to_i64(*first_period);
  const std::int64_t at = db::to_i64(now);
  connection.execute(
      "UPDATE stored_shards SET state = 'matched', match_tx = ?, first_period = ?, error = NULL,\n"
      "updated_at = ?\nWHERE order_id = ? AND slot = ?",
      tx, first, at, order, static_cast<std::int64_t>(slot));
}

// An absent `error` clears the earlier text. The match transaction and first period are not
// touched, so a released shard still shows the contract it was matched under.
void set_state(db::Connection& connection, std::uint64_t order_id, std::uint32_t slot, ShardState state,
               const std::optional<std::string>& error, std::uint64_t updated_at) {
  const std::int64_t order = db::to_i64(order_id);
  const std::int64_t at = db::to_i64(updated_at);
  connection.execute("UPDATE stored_shards SET state = ?, error = ?, updated_at = ? WHERE order_id = ? AND slot = ?",
                     shard_state_name(state), error, at, order, static_cast<std::int64_t>(slot));
}

}  // namespace repo
}  // namespace vortan::features::storage
