/*
 * Writes and reads the SQLite mirror of offers, orders, slots and events. The inserts either
 * update the row already there or leave it alone, so applying the same chain data again adds no
 * second copy. Record reads select a fixed column list into a tuple and build the record from it
 * by position, which ties the column list, the row type and the record's fields to one order. The
 * amount totals are split in two: SQL filters the events and sums nine-digit pieces, then C++
 * joins the pieces into 128-bit numbers that stop at the maximum instead of wrapping.
 */
#include "features/chain_sync/repo.hpp"

#include <limits>
#include <map>
#include <string_view>
#include <tuple>

#include "base/text.hpp"

namespace vortan::features::chain_sync {
namespace {

// An unset value stays unset and is bound as NULL, which the filters below read as "no condition";
// turning it into 0 would make it a real value to compare with.
std::optional<std::int64_t> clamp_optional(const std::optional<std::uint64_t>& value) {
  if (!value) return std::nullopt;
  return clamp_i64(*value);
}

using OrderRow = std::tuple<std::int64_t, std::string, std::string, std::int64_t, std::int64_t, std::int64_t,
                            std::string, std::int64_t, std::int64_t, std::int64_t, std::optional<db::Bytes>,
                            std::optional<std::string>, std::int64_t>;
using EventRow = std::tuple<std::int64_t, std::int64_t, std::string, std::string, std::optional<std::int64_t>,
                            std::optional<std::string>, std::optional<std::string>, std::string, std::int64_t>;

using OfferRow = std::tuple<std::string, std::string, std::int64_t, std::int64_t, std::int64_t, bool, bool, std::string,
                            std::int64_t>;
using SlotRow = std::tuple<std::int64_t, std::int64_t, std::string, std::int64_t, std::optional<std::string>,
                           std::int64_t, std::string, std::optional<std::int64_t>, std::optional<std::int64_t>,
                           std::optional<std::int64_t>, std::optional<std::int64_t>>;

// The order here must match OfferRow and the fields of ChainOffer. Several neighbours are 64-bit
// integers and two are flags, so a swap would compile and fill the wrong fields. The trailing
// space lets callers append a WHERE clause directly.
constexpr std::string_view kOfferColumns =
    "SELECT provider, price, capacity_bytes, max_duration, tolerance_bps, auto_match, active, "
    "endpoint, posted_at FROM chain_offers ";

// Same order as SlotRow and ChainSlot. The last four columns are read as optionals, because a slot
// stored by insert_slot gets no value for them.
constexpr std::string_view kSlotColumns =
    "SELECT order_id, slot, root, leaf_count, provider, status, collateral, first_period, last_proof_period, "
    "last_miss_period, matched_at\n"
    "    FROM chain_slots ";

// Same order as OrderRow and ChainOrder, which differs from the field order of OrderTerms: there
// per_check follows price, here it follows checks.
constexpr std::string_view kOrderColumns =
    "SELECT order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, manifest, file_key, placed_at "
    "FROM chain_orders ";

// A record built from a row's columns in their order.
template <class Record, class Row>
Record record_of(Row&& row) {
  // std::apply spreads the tuple into an aggregate initialisation, first column to first field.
  // The braces reject narrowing, so a column type wider than its field does not compile. A record
  // with more fields than the row has columns would compile, though, and leave the last ones at
  // their defaults.
  return std::apply([](auto&&... fields) { return Record{std::move(fields)...}; }, std::move(row));
}

// Keeps the order of the rows, so the ORDER BY of a query is the order its caller sees. The rows
// are moved from and must not be used afterwards.
template <class Record, class Row>
std::vector<Record> records_of(std::vector<Row>&& rows) {
  std::vector<Record> records;
  records.reserve(rows.size());
  for (auto& row : rows) records.push_back(record_of<Record>(std::move(row)));
  return records;
}

ChainOrder order_of(OrderRow&& row) { return record_of<ChainOrder>(std::move(row)); }

}  // namespace

std::int64_t clamp_i64(std::uint64_t value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The comparison is made in unsigned arithmetic. Converting the value first would turn 2^63 into
  // a negative number, which would pass as smaller than the limit and be stored as such.
  return value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value);
}

// In the conflict branch chain_offers.price is still the stored price and excluded.price the new
// one. An offer at "5" posted at 100 and seen again at 200 with more capacity keeps 100; seen at
// 200 with price "6" it takes 200. Prices are compared as text, so both must be written in the
// same form.
void upsert_offer(db::Connection& connection, const std::string& provider, const OfferTerms& terms,
                  std::int64_t posted_at) {
  connection.execute(
      "INSERT INTO chain_offers (provider, price, capacity_bytes, max_duration, tolerance_bps, auto_match, active, "
      "endpoint, posted_at)\n"
      "    VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
      "    ON CONFLICT(provider) DO UPDATE SET price = excluded.price, capacity_bytes = excluded.capacity_bytes,\n"
      "    max_duration = excluded.max_duration, tolerance_bps = excluded.tolerance_bps, auto_match = "
      "excluded.auto_match,\n"
      "    active = excluded.active, endpoint = excluded.endpoint,\n"
      "    posted_at = CASE WHEN chain_offers.price = excluded.price THEN chain_offers.posted_at ELSE "
      "excluded.posted_at END",
      provider, terms.price, clamp_i64(terms.capacity_bytes), clamp_i64(terms.max_duration),
      static_cast<std::int64_t>(terms.tolerance_bps), terms.auto_match, terms.active, terms.endpoint, posted_at);
}

// The update list leaves out placed_at, and the statement never names manifest or file_key. That
// is what keeps them when an order is read from the chain again, so a column added to the update
// list gives up its stored value.
void upsert_order(db::Connection& connection, std::uint64_t order_id, const OrderTerms& terms, std::int64_t placed_at) {
  connection.execute(
      "INSERT INTO chain_orders (order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, "
      "placed_at)\n"
      "    VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
      "    ON CONFLICT(order_id) DO UPDATE SET owner = excluded.owner, price = excluded.price, duration = "
      "excluded.duration,\n"
      "    step = excluded.step, checks = excluded.checks, per_check = excluded.per_check,\n"
      "    shard_bytes = excluded.shard_bytes, k = excluded.k, n = excluded.n",
      clamp_i64(order_id), terms.owner, terms.price, clamp_i64(terms.duration), clamp_i64(terms.step),
      clamp_i64(terms.checks), terms.per_check, clamp_i64(terms.shard_bytes), static_cast<std::int64_t>(terms.k),
      static_cast<std::int64_t>(terms.n), placed_at);
}

// A plain UPDATE, so the order's row has to exist first: a manifest set before upsert_order has
// stored the order is not kept for later.
void set_order_manifest(db::Connection& connection, const db::Bytes& manifest, std::uint64_t order_id) {
  connection.execute("UPDATE chain_orders SET manifest = ? WHERE order_id = ?", manifest, clamp_i64(order_id));
}

// Needs the order's row to exist, as set_order_manifest does.
void set_order_file_key(db::Connection& connection, const std::string& file_key, std::uint64_t order_id) {
  connection.execute("UPDATE chain_orders SET file_key = ? WHERE order_id = ?", file_key, clamp_i64(order_id));
}

// COALESCE takes the stored matched_at first. A slot written with none, then with 500, then with
// 900 goes from NULL to 500 and stays there. The provider has no such rule: a state without one
// sets the column back to NULL.
void upsert_slot(db::Connection& connection, const SlotState& slot) {
  connection.execute(
      "INSERT INTO chain_slots (order_id, slot, root, leaf_count, provider, status, collateral, first_period, "
      "last_proof_period, last_miss_period, matched_at)\n"
      "    VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
      "    ON CONFLICT(order_id, slot) DO UPDATE SET root = excluded.root, leaf_count = excluded.leaf_count, "
      "provider = excluded.provider,\n"
      "    status = excluded.status, collateral = excluded.collateral, first_period = excluded.first_period,\n"
      "    last_proof_period = excluded.last_proof_period, last_miss_period = excluded.last_miss_period,\n"
      "    matched_at = COALESCE(chain_slots.matched_at, excluded.matched_at)",
      clamp_i64(slot.order_id), static_cast<std::int64_t>(slot.slot), slot.root, clamp_i64(slot.leaf_count),
      slot.provider, static_cast<std::int64_t>(slot.status), slot.collateral, clamp_i64(slot.first_period),
      clamp_i64(slot.last_proof_period), clamp_i64(slot.last_miss_period), slot.matched_at);
}

// The result is the number of rows the statement changed, so a caller can tell a new event from
// one it has seen and skip follow-up work for the latter.
std::int64_t insert_event(db::Connection& connection, const NewChainEvent& event) {
  return connection.execute(
      "INSERT OR IGNORE INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      clamp_i64(event.block), clamp_i64(event.log_index), event.tx_hash, event.name, clamp_optional(event.order_id),
      event.owner, event.provider, event.data, event.ts);
}

// Ignoring a conflict matters when an order's placement is applied a second time: an update here
// would put a slot that already has a provider back to status 0. Periods and matched_at are not
// named and wait for upsert_slot.
void insert_slot(db::Connection& connection, std::uint64_t order_id, std::uint32_t slot, const std::string& root,
                 std::uint64_t leaf_count) {
  connection.execute(
      "INSERT OR IGNORE INTO chain_slots (order_id, slot, root, leaf_count, provider, status, collateral)\n"
      "    VALUES (?, ?, ?, ?, NULL, 0, '0')",
      clamp_i64(order_id), static_cast<std::int64_t>(slot), root, clamp_i64(leaf_count));
}

// The condition on status 0 leaves slots that have moved on to another status untouched, so with
// slots at 0, 1 and 0 only the first and third change to 3. Repeating the call changes nothing
// more.
void cancel_open_slots(db::Connection& connection, std::uint64_t order_id) {
  connection.execute("UPDATE chain_slots SET status = 3 WHERE order_id = ? AND status = 0", clamp_i64(order_id));
}

// DISTINCT is needed because the table has a row per slot: an order with three open slots is
// listed once. The ids come in no promised order.
std::vector<std::int64_t> list_open_order_ids(db::Connection& connection) {
  return connection.query_all<std::int64_t>("SELECT DISTINCT order_id FROM chain_slots WHERE status IN (0, 1)");
}

std::vector<ChainOffer> list_active_offers(db::Connection& connection) {
  return records_of<ChainOffer>(connection.query_all<OfferRow>(std::string(kOfferColumns) + "WHERE active = 1"));
}

// Unlike the lookups by owner or party, this one does not lower-case its argument, so an address
// in mixed case finds nothing.
std::optional<ChainOffer> get_offer(db::Connection& connection, const std::string& provider) {
  auto row = connection.query_optional<OfferRow>(std::string(kOfferColumns) + "WHERE provider = ?", provider);
  if (!row) return std::nullopt;
  return record_of<ChainOffer>(std::move(*row));
}

std::optional<ChainOrder> get_order(db::Connection& connection, std::uint64_t order_id) {
  auto row = connection.query_optional<OrderRow>(std::string(kOrderColumns) + "WHERE order_id = ?", clamp_i64(order_id));
  if (!row) return std::nullopt;
  return order_of(std::move(*row));
}

std::vector<ChainOrder> list_orders_by_owner(db::Connection& connection, const std::string& owner) {
  return records_of<ChainOrder>(connection.query_all<OrderRow>(
      std::string(kOrderColumns) + "WHERE owner = ? ORDER BY order_id DESC", text::to_lower(owner)));
}

std::vector<ChainOrder> list_orders(db::Connection& connection) {
  return records_of<ChainOrder>(connection.query_all<OrderRow>(std::string(kOrderColumns) + "ORDER BY order_id DESC"));
}

std::vector<ChainSlot> list_slots(db::Connection& connection, std::uint64_t order_id) {
  return records_of<ChainSlot>(connection.query_all<SlotRow>(
      std::string(kSlotColumns) + "WHERE order_id = ? ORDER BY slot", clamp_i64(order_id)));
}

std::optional<ChainSlot> get_slot(db::Connection& connection, std::uint64_t order_id, std::uint32_t slot) {
  auto row = connection.query_optional<SlotRow>(std::string(kSlotColumns) + "WHERE order_id = ? AND slot = ?",
                                                clamp_i64(order_id), static_cast<std::int64_t>(slot));
  if (!row) return std::nullopt;
  return record_of<ChainSlot>(std::move(*row));
}

// The type test drops events whose data has no check or has it as text, so no NULL reaches the
// integer result. Events for checks 3, 1 and 3 give 1, 3.
std::vector<std::int64_t> settled_checks(db::Connection& connection, std::uint64_t order_id) {
  return connection.query_all<std::int64_t>(
      "SELECT DISTINCT json_extract(data, '$.check') AS settled FROM chain_events\n"
      "    WHERE name = 'RewardsSettled' AND order_id = ? AND json_type(data, '$.check') = 'integer'\n"
      "    ORDER BY settled",
      clamp_i64(order_id));
}

std::vector<ChainSlot> list_slots_by_provider(db::Connection& connection, const std::string& provider) {
  return records_of<ChainSlot>(connection.query_all<SlotRow>(
      std::string(kSlotColumns) + "WHERE provider = ? ORDER BY order_id, slot", text::to_lower(provider)));
}

// A slot row does not hold its order's owner, so the owner is resolved through chain_orders; slots
// of an order that is not mirrored there are left out.
std::vector<ChainSlot> list_slots_of_owner(db::Connection& connection, const std::string& owner) {
  return records_of<ChainSlot>(connection.query_all<SlotRow>(
      std::string(kSlotColumns) +
          "WHERE order_id IN (SELECT order_id FROM chain_orders WHERE owner = ?) ORDER BY order_id, slot",
      text::to_lower(owner)));
}

// Each condition is written as "parameter is NULL or it matches", with numbered parameters so that
// one bound value serves several places. One statement thus covers every combination of name and
// party. The lower bound on ts is inclusive.
std::vector<ChainEvent> list_events(db::Connection& connection, const std::optional<std::string>& name,
                                    const std::optional<std::string>& party, std::int64_t since, std::int64_t limit) {
  std::optional<std::string> lowered;
  // Lower-cased only when set, so that an absent party still binds as NULL and switches its
  // condition off.
  if (party) lowered = text::to_lower(*party);
  auto rows = connection.query_all<EventRow>(
      "SELECT id, block, tx_hash, name, order_id, owner, provider, data, ts FROM chain_events\n"
      "    WHERE (?1 IS NULL OR name = ?1) AND (?2 IS NULL OR owner = ?2 OR provider = ?2) AND ts >= ?3\n"
      "    ORDER BY block DESC, log_index DESC LIMIT ?4",
      name, lowered, since, limit);
  return records_of<ChainEvent>(std::move(rows));
}

// A payment counts only when its kind is the integer 0, while a Slashed event needs no kind. The
// comparison in the select list yields 1 or 0 and becomes `accepted`: a payment of kind 0 for slot
// 2, period 7 gives {2, 7, true}, and a Slashed event for slot 2, period 8 gives {2, 8, false}.
// Rows come oldest first, the reverse of the event lists.
std::vector<SettledCheck> checks_of_order(db::Connection& connection, std::int64_t order_id) {
  const auto rows = connection.query_all<std::tuple<std::int64_t, std::int64_t, std::int64_t>>(
      "SELECT json_extract(data, '$.slot'), json_extract(data, '$.period'), name = 'PaymentReleased'\n"
      "    FROM chain_events WHERE order_id = ?1 AND name IN ('PaymentReleased', 'Slashed') AND json_valid(data)\n"
      "      AND json_type(data, '$.slot') = 'integer' AND json_type(data, '$.period') = 'integer'\n"
      "      AND (name = 'Slashed' OR (json_type(data, '$.kind') = 'integer' AND json_extract(data, '$.kind') = 0))\n"
      "    ORDER BY block, log_index",
      order_id);
  std::vector<SettledCheck> checks;
  checks.reserve(rows.size());
  for (const auto& [slot, period, accepted] : rows) checks.push_back({slot, period, accepted != 0});
  return checks;
}

// The names travel as one JSON array in a single parameter, so the statement text stays the same
// for any number of them. Names A and B become ["A","B"], which json_each unfolds into rows. An
// empty list becomes [] and matches no event. Names are put between the quotes unescaped, which is
// why they must be plain.
std::vector<ChainEvent> list_events_named(db::Connection& connection, const std::vector<std::string>& names,
                                          const std::string& party) {
  std::string listed = "[";
  for (const auto& name : names) {
    // The text is longer than its opening bracket once a name has been added, so the comma goes
    // before each name but the first.
    if (listed.size() > 1) listed += ",";
    listed += "\"" + name + "\"";
  }
  listed += "]";
  auto rows = connection.query_all<EventRow>(
      "SELECT id, block, tx_hash, name, order_id, owner, provider, data, ts FROM chain_events\n"
      "    WHERE name IN (SELECT value FROM json_each(?1)) AND (owner = ?2 OR provider = ?2)\n"
      "    ORDER BY block DESC, log_index DESC",
      listed, text::to_lower(party));
  return records_of<ChainEvent>(std::move(rows));
}

// Selects by the owner of the order rather than the owner column of the event, so events that name
// no owner are found too. The limit applies after sorting and therefore drops the oldest ones.
std::vector<ChainEvent> list_events_of_owners_orders(db::Connection& connection, const std::string& owner,
                                                     std::int64_t since, std::int64_t limit) {
  auto rows = connection.query_all<EventRow>(
      "SELECT id, block, tx_hash, name, order_id, owner, provider, data, ts FROM chain_events\n"
      "    WHERE order_id IN (SELECT order_id FROM chain_orders WHERE owner = ?1) AND ts >= ?2\n"
      "    ORDER BY block DESC, log_index DESC LIMIT ?3",
      text::to_lower(owner), since, limit);
  return records_of<ChainEvent>(std::move(rows));
}

// Newest means the highest id, not the highest block. Orders without a mirrored event form no
// group and are absent from the result.
std::vector<std::tuple<std::int64_t, std::int64_t>> newest_events_of_owners_orders(db::Connection& connection,
                                                                                   const std::string& owner) {
  return connection.query_all<std::tuple<std::int64_t, std::int64_t>>(
      "SELECT order_id, MAX(id) FROM chain_events\n"
      "    WHERE order_id IN (SELECT order_id FROM chain_orders WHERE owner = ?) GROUP BY order_id ORDER BY order_id",
      text::to_lower(owner));
}

namespace {

constexpr core::u128 kLargestTotal = ~core::u128{0};

// The room left is compared before adding, since the sum itself would wrap. With a at the maximum
// less 2 and b = 5, 5 exceeds the 2 left and the result is the maximum.
core::u128 add_capped(core::u128 a, core::u128 b) { return b > kLargestTotal - a ? kLargestTotal : a + b; }

// The test for zero keeps the division defined; with a = 0 the plain product, 0, is returned.
core::u128 times_capped(core::u128 a, core::u128 b) {
  return a != 0 && b > kLargestTotal / a ? kLargestTotal : a * b;
}

// Each amount as five pieces of nine digits, lowest first, summed apart so that no sum passes
// what SQLite's 64-bit integers hold; 45 digits take the 39 of any 128-bit amount. The data is
// read only where it parses, so one malformed row cannot fail the whole sum.
constexpr std::string_view kSumEventAmounts =
    "WITH amounts AS (\n"
    "  SELECT COALESCE(order_id, 0) AS order_id,\n"
    "         CASE WHEN json_valid(data) THEN CASE WHEN json_type(data, '$.slot') = 'integer'\n"
    "              THEN json_extract(data, '$.slot') END END AS slot,\n"
    "         CASE WHEN json_valid(data) THEN json_extract(data, ?5) END AS amount,\n"
    "         CASE WHEN json_valid(data) THEN CASE WHEN json_type(data, '$.kind') = 'integer'\n"
    "              THEN json_extract(data, '$.kind') END END AS kind\n"
    "    FROM chain_events\n"
    "    WHERE (?1 IS NULL OR name = ?1) AND (?2 IS NULL OR owner = ?2 OR provider = ?2)\n"
    "      AND (?3 IS NULL OR order_id IN (SELECT order_id FROM chain_orders WHERE owner = ?3))\n"
    "      AND (?6 IS NULL OR provider = ?6)),\n"
    // The digits as the node reads an amount anywhere: one leading '+' allowed, then digits only.
    "signed AS (\n"
    "  SELECT order_id, slot, kind,\n"
    "         CASE WHEN substr(amount, 1, 1) = '+' THEN substr(amount, 2) ELSE amount END AS digits\n"
    "    FROM amounts WHERE typeof(amount) = 'text'),\n"
    "plain AS (\n"
    "  SELECT order_id, slot, ltrim(digits, '0') AS digits FROM signed\n"
    "    WHERE (?4 IS NULL OR kind = ?4) AND digits <> '' AND digits NOT GLOB '*[^0-9]*'\n"
    "      AND length(ltrim(digits, '0')) <= 39)\n"
    "SELECT order_id, slot, SUM(CAST(substr(digits, -9, 9) AS INTEGER)), SUM(CAST(substr(digits, -18, 9) AS INTEGER)),\n"
    "       SUM(CAST(substr(digits, -27, 9) AS INTEGER)), SUM(CAST(substr(digits, -36, 9) AS INTEGER)),\n"
    "       SUM(CAST(substr(digits, -45, 9) AS INTEGER))\n"
    "  FROM plain GROUP BY order_id, slot ORDER BY order_id, slot";

using PieceSums = std::tuple<std::int64_t, std::optional<std::int64_t>, std::int64_t, std::int64_t, std::int64_t,
                             std::int64_t, std::int64_t>;

// Puts the five piece sums of one group back together, piece i weighing 10^(9i). The amount
// 1234567890123 arrives as 567890123, 1234 and three zeros, and gives 1234 * 10^9 + 567890123. A
// sum may pass nine digits, as when two amounts of 999999999 make a lowest piece of 1999999998;
// adding weighted values instead of joining digits carries that over.
core::u128 joined(const PieceSums& row) {
  const std::int64_t pieces[] = {std::get<2>(row), std::get<3>(row), std::get<4>(row), std::get<5>(row),
                                 std::get<6>(row)};
  core::u128 total = 0;
  core::u128 scale = 1;
  for (const std::int64_t piece : pieces) {
    // A negative piece would become a huge number in the unsigned cast, so it counts as 0.
    total = add_capped(total, times_capped(static_cast<core::u128>(piece < 0 ? 0 : piece), scale));
    // The largest weight used is 10^36, which fits in 128 bits. The step after the last piece
    // reaches the cap, but that scale is not used.
    scale = times_capped(scale, 1'000'000'000);
  }
  return total;
}

}  // namespace

// Runs the statement once per field and adds the results, so an event with "5" under one field and
// "2" under another contributes 7. A field listed twice counts twice, and an empty list gives no
// totals. With several fields, a caller that needs them all from one state of the table has to
// hold a transaction.
std::vector<SlotTotal> sum_event_amounts_by_slot(db::Connection& connection, const EventTotalFilter& filter,
                                                const std::vector<std::string>& fields) {
  std::optional<std::string> party;
  if (filter.party) party = text::to_lower(*filter.party);
  std::optional<std::string> order_owner;
  if (filter.order_owner) order_owner = text::to_lower(*filter.order_owner);
  std::optional<std::string> provider;
  if (filter.provider) provider = text::to_lower(*filter.provider);
  // The map's key order gives the promised result order: order id first, then slot, with the
  // absent slot ahead of slot 0.
  std::map<std::pair<std::int64_t, std::optional<std::int64_t>>, core::u128> totals;
  for (const auto& field : fields) {
    // The arguments follow ?1 to ?6, so their order is fixed: name, party, order owner, kind, JSON
    // path, provider. Amounts must be JSON text: "+0012" loses its sign and zeros and counts as
    // 12, while the bare number 12 is skipped. A group whose amounts are all skipped yields no
    // row; one holding only "0" yields a total of 0.
    const auto rows = connection.query_all<PieceSums>(kSumEventAmounts, filter.name, party, order_owner,
                                                      clamp_optional(filter.kind), "$." + field, provider);
    for (const auto& row : rows) {
      // A key seen for the first time starts at zero, because operator[] value-initialises the
      // total.
      auto& total = totals[{std::get<0>(row), std::get<1>(row)}];
      total = add_capped(total, joined(row));
    }
  }
  std::vector<SlotTotal> sums;
  sums.reserve(totals.size());
  for (const auto& [key, total] : totals) sums.push_back({key.first, key.second, total});
  return sums;
}

// Folds the per-slot totals into one per order, including the total of events that name no slot.
// The addition is capped again, since two slots below the limit can pass it together. The map
// returns the orders in ascending id.
std::vector<std::tuple<std::int64_t, core::u128>> sum_event_amounts(db::Connection& connection,
                                                                    const EventTotalFilter& filter,
                                                                    const std::vector<std::string>& fields) {
  std::map<std::int64_t, core::u128> totals;
  for (const auto& sum : sum_event_amounts_by_slot(connection, filter, fields)) {
    auto& total = totals[sum.order_id];
    total = add_capped(total, sum.total);
  }
  return {totals.begin(), totals.end()};
}

}  // namespace vortan::features::chain_sync
