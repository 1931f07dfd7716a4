// Every statement that writes the mirror of the market contract (offers, orders, slots, events)
// and the queries the event application needs. Each function runs one statement on the
// connection it is given, so that callers can group several in one transaction on the blocking
// pool (db::Pool::run). Unsigned 64-bit numbers are clamped to 2^63 - 1 when bound: the mirror
// must keep following the chain even when a value no real order reaches shows up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "store/db/connection.hpp"
#include "vortan/core/arithmetic.hpp"

namespace vortan::features::chain_sync {

struct OfferTerms {
  std::string price;
  std::string endpoint;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;
  std::uint32_t tolerance_bps = 0;
  bool auto_match = false;
  bool active = false;

  friend bool operator==(const OfferTerms&, const OfferTerms&) = default;
};

struct OrderTerms {
  std::string owner;
  std::string price;
  std::string per_check;
  std::uint64_t duration = 0;
  std::uint64_t shard_bytes = 0;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
  std::uint32_t k = 0;
  std::uint32_t n = 0;

  friend bool operator==(const OrderTerms&, const OrderTerms&) = default;
};

struct SlotState {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::string root;
  std::uint64_t leaf_count = 0;
  std::optional<std::string> provider;
  std::uint8_t status = 0;
  std::string collateral;
  std::uint64_t first_period = 0;
  std::uint64_t last_proof_period = 0;
  std::uint64_t last_miss_period = 0;
  std::optional<std::int64_t> matched_at;
};

struct NewChainEvent {
  std::uint64_t block = 0;
  std::uint64_t log_index = 0;
  std::string tx_hash;
  std::string name;
  std::optional<std::uint64_t> order_id;
  std::optional<std::string> owner;
  std::optional<std::string> provider;
  std::string data;
  std::int64_t ts = 0;
};

struct ChainOrder {
  std::int64_t order_id = 0;
  std::string owner;
  std::string price;
  std::int64_t duration = 0;
  std::int64_t step = 0;
  std::int64_t checks = 0;
  std::string per_check;
  std::int64_t shard_bytes = 0;
  std::int64_t k = 0;
  std::int64_t n = 0;
  std::optional<db::Bytes> manifest;
  std::optional<std::string> file_key;
  std::int64_t placed_at = 0;

  friend bool operator==(const ChainOrder&, const ChainOrder&) = default;
};

struct ChainOffer {
  std::string provider;
  std::string price;
  std::int64_t capacity_bytes = 0;
  std::int64_t max_duration = 0;
  std::int64_t tolerance_bps = 0;
  bool auto_match = false;
  bool active = false;
  std::string endpoint;
  std::int64_t posted_at = 0;

  friend bool operator==(const ChainOffer&, const ChainOffer&) = default;
};

struct ChainSlot {
  std::int64_t order_id = 0;
  std::int64_t slot = 0;
  std::string root;
  std::int64_t leaf_count = 0;
  std::optional<std::string> provider;
  std::int64_t status = 0;
  std::string collateral;
  std::optional<std::int64_t> first_period;
  std::optional<std::int64_t> last_proof_period;
  std::optional<std::int64_t> last_miss_period;
  std::optional<std::int64_t> matched_at;

  friend bool operator==(const ChainSlot&, const ChainSlot&) = default;
};

struct ChainEvent {
  std::int64_t id = 0;
  std::int64_t block = 0;
  std::string tx_hash;
  std::string name;
  std::optional<std::int64_t> order_id;
  std::optional<std::string> owner;
  std::optional<std::string> provider;
  std::string data;
  std::int64_t ts = 0;

  friend bool operator==(const ChainEvent&, const ChainEvent&) = default;
};

// The value as bound: unchanged up to 2^63 - 1, that above.
std::int64_t clamp_i64(std::uint64_t value);

// An existing offer takes every new value; its posted_at moves only when the price changes.
void upsert_offer(db::Connection& connection, const std::string& provider, const OfferTerms& terms,
                  std::int64_t posted_at);
// An existing order keeps its placed_at, manifest and file key.
void upsert_order(db::Connection& connection, std::uint64_t order_id, const OrderTerms& terms, std::int64_t placed_at);
// Neither changes anything (nor fails) for an order that is not mirrored.
void set_order_manifest(db::Connection& connection, const db::Bytes& manifest, std::uint64_t order_id);
void set_order_file_key(db::Connection& connection, const std::string& file_key, std::uint64_t order_id);
// An existing slot takes every new value but keeps the first matched_at it ever had.
void upsert_slot(db::Connection& connection, const SlotState& slot);
// 1 when stored, 0 when an event at the same block and log index is already there.
std::int64_t insert_event(db::Connection& connection, const NewChainEvent& event);
// A slot of a newly placed order: no provider, status 0, collateral "0". A slot already mirrored
// is left as it is.
void insert_slot(db::Connection& connection, std::uint64_t order_id, std::uint32_t slot, const std::string& root,
                 std::uint64_t leaf_count);
// The order's slots still waiting for a provider (status 0) become cancelled (status 3).
void cancel_open_slots(db::Connection& connection, std::uint64_t order_id);
// Orders with a slot still open (status 0 or 1).
std::vector<std::int64_t> list_open_order_ids(db::Connection& connection);

// Reads. An order id above 2^63 - 1 looks up 2^63 - 1; owner, provider-of-slot and party texts
// are lower-cased first, since addresses are stored in lower case.
//
// Active offers in no particular order.
std::vector<ChainOffer> list_active_offers(db::Connection& connection);
// The provider text is matched exactly: callers pass an address read from the mirror.
std::optional<ChainOffer> get_offer(db::Connection& connection, const std::string& provider);
std::optional<ChainOrder> get_order(db::Connection& connection, std::uint64_t order_id);
// Newest order id first.
std::vector<ChainOrder> list_orders_by_owner(db::Connection& connection, const std::string& owner);
// Every mirrored order, newest order id first.
std::vector<ChainOrder> list_orders(db::Connection& connection);
// The order's slots by slot number.
std::vector<ChainSlot> list_slots(db::Connection& connection, std::uint64_t order_id);
std::optional<ChainSlot> get_slot(db::Connection& connection, std::uint64_t order_id, std::uint32_t slot);
// The checks named by the order's mirrored RewardsSettled events, each once, in ascending order.
std::vector<std::int64_t> settled_checks(db::Connection& connection, std::uint64_t order_id);
// By order id, then slot number.
std::vector<ChainSlot> list_slots_by_provider(db::Connection& connection, const std::string& provider);
// The slots of every order of the owner, by order id, then slot.
std::vector<ChainSlot> list_slots_of_owner(db::Connection& connection, const std::string& owner);
// Newest block first, and within a block the latest log first; a negative limit does not bound
// the count. A party matches either side of an event (owner or provider).
std::vector<ChainEvent> list_events(db::Connection& connection, const std::optional<std::string>& name,
                                    const std::optional<std::string>& party, std::int64_t since, std::int64_t limit);
// Every event of the given names (plain event names, no quotes or backslashes) with `party` on
// either side, newest first as list_events, however many: for lists whose events only the party's
// own orders make.
std::vector<ChainEvent> list_events_named(db::Connection& connection, const std::vector<std::string>& names,
                                          const std::string& party);
// The events of every order of the owner, whoever their parties (a payment names only the order
// and its provider), in the same order and bound as list_events.
std::vector<ChainEvent> list_events_of_owners_orders(db::Connection& connection, const std::string& owner,
                                                     std::int64_t since, std::int64_t limit);
// The id of the newest mirrored event of each order of the owner that has one, by order id.
std::vector<std::tuple<std::int64_t, std::int64_t>> newest_events_of_owners_orders(db::Connection& connection,
                                                                                   const std::string& owner);

// One check of a slot the market settled: the slot's proof accepted (a proof payment) or its miss
// counted (a penalty), at the check's period.
struct SettledCheck {
  std::int64_t slot = 0;
  std::int64_t period = 0;
  bool accepted = false;

  friend bool operator==(const SettledCheck&, const SettledCheck&) = default;
};

// The order's settled checks, from its mirrored proof payments and penalties whose data names a
// whole slot and period; at most one of each a slot and check, as the market pays and penalises.
std::vector<SettledCheck> checks_of_order(db::Connection& connection, std::int64_t order_id);

// Which mirrored events a total counts, each condition skipped when unset: the event's name, a
// party on either side (owner or provider), the owner of the event's order, the `kind` number of
// its data, and the provider it names.
struct EventTotalFilter {
  std::optional<std::string> name;
  std::optional<std::string> party;
  std::optional<std::string> order_owner;
  std::optional<std::uint64_t> kind;
  std::optional<std::string> provider;
};

// The sum of the decimal amounts `fields` name in the data of every event the filter takes, per
// order id (0 for an event without one), by order id. Summed in SQL over all of them, however
// many, and exact: each amount is added in pieces of nine digits, joined here, and a total past
// 2^128 - 1 stops there. An amount that is not a plain decimal text counts as 0.
std::vector<std::tuple<std::int64_t, core::u128>> sum_event_amounts(db::Connection& connection,
                                                                    const EventTotalFilter& filter,
                                                                    const std::vector<std::string>& fields);

// One total of sum_event_amounts_by_slot: an order (0 for an event without one) and the `slot`
// number of the events' data (none where the data names no whole number).
struct SlotTotal {
  std::int64_t order_id = 0;
  std::optional<std::int64_t> slot;
  core::u128 total = 0;

  friend bool operator==(const SlotTotal&, const SlotTotal&) = default;
};

// The totals of sum_event_amounts, exact in the same way, per order and slot, by order then slot.
std::vector<SlotTotal> sum_event_amounts_by_slot(db::Connection& connection, const EventTotalFilter& filter,
                                                const std::vector<std::string>& fields);

}  // namespace vortan::features::chain_sync
