// Chain sync's shared record and what the rest of the node reads and records through it: the read
// models over the mirror tables, the recordings of orders placed, cancelled and made public by
// this node, one event pass over the next window of market logs, and one pass of the wallet's
// USDG transfer scan. One ChainSyncService per node, shared by reference counting; its
// operations may run from many tasks at once (each statement takes its own pooled connection),
// except the two passes, which only the sync task runs, one at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/watch.hpp"
#include "chain/types.hpp"
#include "features/chain_sync/ports.hpp"
#include "features/chain_sync/repo.hpp"
#include "store/db/pool.hpp"

namespace vortan::features::chain_sync {

// The settings key of the event pass's cursor: the last block whose market logs are applied.
inline constexpr std::string_view kCursorKey = "chain_sync.block";
// At most this many blocks per event pass and per transfer-scan window.
inline constexpr std::uint64_t kWindowBlocks = 5000;
// At most this many slot reads are held by a pass before they are written: the slot upserts of a
// pass go in one transaction up to this many, and in one per this many beyond.
inline constexpr std::size_t kSlotsPerWrite = 50'000;
// Besides the orders its logs name, an event pass reads again at most this many of the orders with
// a slot open or running, taking up after the last one the pass before read: the mirror keeps what
// no event tells (a slot's state as time passes) within a few passes per this many orders, and a
// pass costs the endpoint the same whatever the number of orders.
inline constexpr std::size_t kOrdersRereadPerPass = 16;

// An order this node has just placed on the chain, as the storage-order feature knows it.
struct PlacedOrder {
  std::uint64_t order_id = 0;
  std::string owner;
  chain::U128 price = 0;
  chain::U128 per_check = 0;
  std::uint64_t duration = 0;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
  std::uint64_t shard_bytes = 0;
  std::uint32_t k = 0;
  db::Bytes manifest;
  // Slot i has the i-th root and the i-th leaf count; slots past the shorter list are not written.
  std::vector<chain::Hash> roots;
  std::vector<std::uint64_t> leaf_counts;
};

class ChainSyncService {
 public:
  // `first_block`: where both scans start when they have no cursor yet.
  ChainSyncService(db::Pool pool, std::shared_ptr<const runtime::Clock> clock, std::uint64_t first_block);

  const db::Pool& pool() const { return pool_; }
  const runtime::Clock& clock() const { return *clock_; }
  std::uint64_t first_block() const { return first_block_; }

  // Grows whenever the mirror may have changed: after an event pass that saw market logs, per
  // transfer log scanned, and per successful recording below. Read by the status publisher.
  std::atomic<std::uint64_t> changes{0};
  // Set by the last event pass that started more than 5000 blocks short of the chain head.
  std::atomic<bool> behind{false};
  // The blocks the next log query asks for at once: 5000, halved (down to 1) while the endpoint
  // refuses the range, doubled back after every event pass that succeeds. The event pass and the
  // transfer scan share it (the endpoint's range limit holds for both); both run on the sync task.
  std::atomic<std::uint64_t> log_window{kWindowBlocks};

  // Read models; every failure is a NodeError (kind Db). Order ids above 2^63 - 1 look up
  // 2^63 - 1. Owner, slot-provider and party texts are lower-cased before the lookup; the offer's
  // provider is matched exactly.
  runtime::Task<std::vector<ChainOffer>> list_active_offers() const;
  runtime::Task<std::optional<ChainOffer>> get_offer(std::string provider) const;
  runtime::Task<std::optional<ChainOrder>> get_order(std::uint64_t order_id) const;
  runtime::Task<std::vector<ChainOrder>> list_orders_by_owner(std::string owner) const;
  runtime::Task<std::vector<ChainSlot>> list_slots(std::uint64_t order_id) const;
  runtime::Task<std::optional<ChainSlot>> get_slot(std::uint64_t order_id, std::uint32_t slot) const;
  // Newest first (block, then log index); a negative limit does not bound the count.
  runtime::Task<std::vector<ChainEvent>> list_events(std::optional<std::string> name, std::optional<std::string> party,
                                                     std::int64_t since, std::int64_t limit) const;
  // The order's checks the market settled: see checks_of_order.
  runtime::Task<std::vector<SettledCheck>> checks_of_order(std::uint64_t order_id) const;
  // Every event of the names with the party on either side: see list_events_named.
  runtime::Task<std::vector<ChainEvent>> list_events_named(std::vector<std::string> names, std::string party) const;
  // The events of the owner's orders whoever their parties, ordered and bounded as list_events.
  runtime::Task<std::vector<ChainEvent>> list_events_of_owners_orders(std::string owner, std::int64_t since,
                                                                      std::int64_t limit) const;
  // The newest mirrored event id of each of the owner's orders that has one, by order id.
  runtime::Task<std::vector<std::tuple<std::int64_t, std::int64_t>>> newest_events_of_owners_orders(
      std::string owner) const;
  // Exact totals over every event the filter takes, per order id: see sum_event_amounts.
  runtime::Task<std::vector<std::tuple<std::int64_t, core::u128>>> sum_event_amounts(
      EventTotalFilter filter, std::vector<std::string> fields) const;
  // The same totals per order and slot: see sum_event_amounts_by_slot.
  runtime::Task<std::vector<SlotTotal>> sum_event_amounts_by_slot(EventTotalFilter filter,
                                                                  std::vector<std::string> fields) const;
  runtime::Task<std::vector<ChainOrder>> list_orders() const;
  runtime::Task<std::vector<ChainSlot>> list_slots_by_provider(std::string provider) const;
  // The checks of the order whose reward pool a mirrored RewardsSettled event shared out, ascending.
  runtime::Task<std::vector<std::int64_t>> settled_checks(std::uint64_t order_id) const;
  // Every slot of the owner's orders in one read, by order id, then slot.
  runtime::Task<std::vector<ChainSlot>> list_slots_of_owner(std::string owner) const;

  // Recordings. A failure ends the recording with its error and leaves `changes` as it was.
  //
  // The order, its manifest and the slots not mirrored yet (slots already there keep what the
  // event pass wrote), in one transaction; placed now, unless the order is already mirrored.
  runtime::Task<void> index_placed_order(PlacedOrder order);
  // The order's slots still waiting for a provider become cancelled.
  runtime::Task<void> mark_order_cancelled(std::uint64_t order_id);
  runtime::Task<void> store_file_key(std::string file_key, std::uint64_t order_id);

  // Waits, at most `most` on the service's clock, until an event pass begun after the call has
  // ended, whether it succeeded or failed: true when one has. What the mirror lacks at the call
  // (an order placed a moment ago) is there after it if the chain had it when that pass began.
  // Waiting asks nothing of the chain: the passes keep their own pace, whoever waits.
  runtime::Task<bool> next_pass(runtime::Duration most) const;

 private:
  friend runtime::Task<std::uint64_t> apply_round(ChainSyncService& service, const EventSource& source);

  db::Pool pool_;
  std::shared_ptr<const runtime::Clock> clock_;
  std::uint64_t first_block_;
  // The event passes begun so far, and the number of the last one that ended.
  std::atomic<std::uint64_t> passes_begun_{0};
  runtime::WatchSender<std::uint64_t> passes_ended_{0};
  // The last open or running order an event pass read again, the next pass's place to take up.
  // Only the sync task runs passes.
  std::int64_t reread_after_ = -1;
};

// One event pass: the market logs of the next window (at most `log_window` blocks) after the
// stored cursor become history rows and refresh the offers, orders and slots they touch (and, in
// turn, kOrdersRereadPerPass of the orders with a slot in status 0 or 1) from the contract; the
// cursor then moves to the window's end.
// A window the endpoint refuses is asked again at half its size, down to one block. The slots are
// read together (EventSource::get_slots) and the refreshed offers, orders and slots are written in
// one transaction. Returns the number of blocks covered, 0 when the chain has nothing new. A
// failure leaves the cursor where it was (rows already written stay; the next pass repeats the
// window harmlessly). Throws NodeError: Chain from the source, Db, Storage "The chain sync cursor
// is corrupted.".
runtime::Task<std::uint64_t> apply_round(ChainSyncService& service, const EventSource& source);

// The open or running orders (`open`, any order) that a pass reads again: all of them when they
// are at most `most`, else the `most` that come after `after` in id order, round to the lowest
// again; `after` becomes the last one taken.
std::vector<std::int64_t> orders_in_turn(const std::vector<std::int64_t>& open, std::int64_t& after,
                                         std::size_t most);

// One pass of the wallet's USDG transfer scan: at most `max_windows` windows of 5000 blocks after
// the wallet's own cursor ("transfers.<address>"), each transfer a "Transfer" row with the sender
// as owner and the receiver as provider. Throws NodeError: Chain, Db, Storage "The transfer scan
// cursor is corrupted.".
runtime::Task<void> scan_transfers(ChainSyncService& service, const EventSource& source, Address token, Address wallet,
                                   std::size_t max_windows);

}  // namespace vortan::features::chain_sync
