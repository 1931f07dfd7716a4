#include "features/chain_sync/service.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <variant>

#include "base/error.hpp"
#include "base/runtime/race.hpp"
#include "base/text.hpp"
#include "base/units.hpp"
#include "chain/events.hpp"
#include "chain/rpc.hpp"
#include "store/db/settings.hpp"

namespace vortan::features::chain_sync {
namespace {

namespace events = chain::events;
using runtime::Task;

constexpr auto kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr auto kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Block times that do not fit the column are stored as 0.
std::int64_t stored_time(std::uint64_t seconds) { return seconds > kMaxI64 ? 0 : static_cast<std::int64_t>(seconds); }

// The cursor of a scan that has none yet: just before the first block.
std::uint64_t initial_cursor(std::uint64_t first_block) { return first_block == 0 ? 0 : first_block - 1; }

// Each distinct block's time is asked of the source at most once per pass.
class BlockTimes {
 public:
  explicit BlockTimes(const EventSource& source) : source_(source) {}

  Task<std::uint64_t> of(std::uint64_t block) {
    if (const auto known = times_.find(block); known != times_.end()) co_return known->second;
    const auto time = co_await source_.block_time(block);
    times_.emplace(block, time);
    co_return time;
  }

 private:
  const EventSource& source_;
  std::map<std::uint64_t, std::uint64_t> times_;
};

// What one event pass gathers while it reads its window.
struct Round {
  std::uint64_t to = 0;
  std::int64_t now = 0;  // the pass's time: a slot found matched is matched from it
  BlockTimes times;
  std::set<std::uint64_t> orders;
  // Orders placed in the window and written with their slots as the contract has them now: the
  // refresh at the end of the pass would read the same again.
  std::set<std::uint64_t> written;
  std::set<std::array<std::uint8_t, 20>> providers;
};

// The slot as the contract returned it; matched from `now` when it has a provider.
void fill_slot(SlotState& state, const ContractSlot& found, std::int64_t now) {
  state.root = found.root;
  state.leaf_count = found.leaf_count;
  state.provider = found.provider;
  state.status = found.status;
  state.collateral = found.collateral;
  state.first_period = found.first_period;
  state.last_proof_period = found.last_proof_period;
  state.last_miss_period = found.last_miss_period;
  if (found.provider) state.matched_at = now;
}

// A placed order with its manifest and every slot, in one transaction: a reader that finds the
// order finds its slots (a cancellation counts the open ones for its refund).
Task<void> write_placed_order(ChainSyncService& service, const EventSource& source, Round& round,
                              const events::OrderPlaced& placed, std::int64_t block_time) {
  const auto terms = co_await source.get_order(placed.order_id);
  std::vector<SlotState> slots;
  if (terms.n > kSlotsPerWrite) {
    // Past one write's worth of slots the order goes first and its slots follow through the
    // refresh, a write at a time, so that no count the contract answers sets what a pass holds.
    round.orders.insert(placed.order_id);
  } else {
    std::vector<SlotKey> keys;
    for (std::uint32_t index = 0; index < terms.n; ++index) keys.push_back(SlotKey{placed.order_id, index});
    std::vector<ContractSlot> found;
    if (!keys.empty()) found = co_await source.get_slots(keys);
    if (found.size() != keys.size()) {
      throw NodeError::chain("The event source answered a different number of slots than asked.");
    }
    slots.resize(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      slots[i].order_id = placed.order_id;
      slots[i].slot = keys[i].slot;
      fill_slot(slots[i], found[i], round.now);
    }
    round.written.insert(placed.order_id);
  }
  co_await service.pool().run(
      [](db::Connection& c, std::uint64_t id, const OrderTerms& t, std::int64_t at, const db::Bytes& manifest,
         const std::vector<SlotState>& states) {
        db::Transaction transaction(c, db::Transaction::Mode::Immediate);
        upsert_order(c, id, t, at);
        set_order_manifest(c, manifest, id);
        for (const auto& state : states) upsert_slot(c, state);
        transaction.commit();
      },
      placed.order_id, terms, block_time, placed.manifest, slots);
}

NewChainEvent new_event(const Log& log, std::uint64_t block, std::string_view name, std::int64_t ts,
                        const events::EventRow& row) {
  NewChainEvent event;
  event.block = block;
  event.log_index = log.log_index.value_or(0);
  event.tx_hash = log.transaction_hash ? chain::hash_text(*log.transaction_hash) : std::string();
  event.name = std::string(name);
  event.order_id = row.order_id;
  if (row.owner) event.owner = row.owner->text();
  if (row.provider) event.provider = row.provider->text();
  event.data = row.data;
  event.ts = ts;
  return event;
}

// The writes a decoded market event makes before its row is stored.
Task<void> apply_effects(ChainSyncService& service, const EventSource& source, Round& round,
                         const events::MarketEvent& event, std::int64_t block_time, NewChainEvent& row) {
  const auto& pool = service.pool();
  if (const auto* placed = std::get_if<events::OrderPlaced>(&event)) {
    co_await write_placed_order(service, source, round, *placed, block_time);
  } else if (const auto* matched = std::get_if<events::SlotMatched>(&event)) {
    round.orders.insert(matched->order_id);
  } else if (const auto* cancelled = std::get_if<events::OrderCancelled>(&event)) {
    round.orders.insert(cancelled->order_id);
  } else if (const auto* withdrawn = std::get_if<events::CollateralWithdrawn>(&event)) {
    round.orders.insert(withdrawn->order_id);
  } else if (const auto* slashed = std::get_if<events::Slashed>(&event)) {
    round.orders.insert(slashed->order_id);
  } else if (const auto* marked = std::get_if<events::MarkedPublic>(&event)) {
    co_await pool.run([](db::Connection& c, const std::string& key,
                         std::uint64_t id) { set_order_file_key(c, key, id); },
                      chain::hash_text(marked->file_key), marked->order_id);
  } else if (const auto* opened = std::get_if<events::RetrievalOpened>(&event)) {
    const auto order = co_await pool.run([](db::Connection& c, std::uint64_t id) { return get_order(c, id); },
                                         opened->order_id);
    row.owner = order ? std::optional<std::string>(order->owner) : std::nullopt;
  }
}

// Steps of one log: skip what is not a market event, decode, apply, store the row.
Task<void> apply_log(ChainSyncService& service, const EventSource& source, Round& round, const Log& log) {
  if (log.topics.empty()) co_return;
  const auto name = chain::abi::event_name(log.topics[0]);
  if (!name) co_return;
  const auto block = log.block_number.value_or(round.to);
  const auto ts = stored_time(co_await round.times.of(block));

  events::EventRow fields;
  std::optional<events::MarketEvent> event;
  if (*name == "OfferPosted" || *name == "OfferWithdrawn") {
    fields = events::offer_row(log.topics);
    if (fields.provider) round.providers.insert(fields.provider->bytes);
  } else {
    // A known event that does not decode is kept as a row without fields and has no effect.
    try {
      event = events::decode_market_log(*name, log.topics, log.data);
    } catch (const chain::abi::DecodeError&) {
      event.reset();
    }
    if (event) fields = events::event_row(*event);
  }
  auto row = new_event(log, block, *name, ts, fields);
  if (event) co_await apply_effects(service, source, round, *event, ts, row);
  co_await service.pool().run([](db::Connection& c, const NewChainEvent& e) { insert_event(c, e); }, row);
}

// A refreshed offer or order, written after the pass's reads in the order the pass met it; slots
// are SlotState.
struct OfferWrite {
  std::string provider;
  OfferTerms terms;
  std::int64_t posted_at = 0;
};
struct OrderWrite {
  std::uint64_t order_id = 0;
  OrderTerms terms;
  std::int64_t placed_at = 0;
};
using RefreshWrite = std::variant<OfferWrite, OrderWrite, SlotState>;

void write_refreshed(db::Connection& connection, const std::vector<RefreshWrite>& writes) {
  db::Transaction transaction(connection, db::Transaction::Mode::Immediate);
  for (const auto& write : writes) {
    if (const auto* offer = std::get_if<OfferWrite>(&write)) {
      upsert_offer(connection, offer->provider, offer->terms, offer->posted_at);
    } else if (const auto* order = std::get_if<OrderWrite>(&write)) {
      upsert_order(connection, order->order_id, order->terms, order->placed_at);
    } else {
      upsert_slot(connection, std::get<SlotState>(write));
    }
  }
  transaction.commit();
}

// The refresh of a pass's offers, orders and slots: the writes are queued in the order of the
// reads, slot reads wait in the queue until they are read together, and the whole queue is written
// in one transaction, at the end or whenever kSlotsPerWrite slots wait.
class Refresh {
 public:
  Refresh(ChainSyncService& service, const EventSource& source, std::int64_t now)
      : service_(service), source_(source), now_(now) {}

  void offer(std::string provider, OfferTerms terms) {
    writes_.emplace_back(OfferWrite{std::move(provider), std::move(terms), now_});
  }
  void order(std::uint64_t order_id, OrderTerms terms) {
    writes_.emplace_back(OrderWrite{order_id, std::move(terms), now_});
  }
  Task<void> slot(std::uint64_t order_id, std::uint32_t slot) {
    waiting_.push_back(writes_.size());
    keys_.push_back(SlotKey{order_id, slot});
    SlotState state;
    state.order_id = order_id;
    state.slot = slot;
    writes_.emplace_back(std::move(state));
    if (keys_.size() >= kSlotsPerWrite) co_await write();
  }

  // Reads the waiting slots, then writes everything queued.
  Task<void> write() {
    if (!keys_.empty()) {
      const auto found = co_await source_.get_slots(std::move(keys_));
      if (found.size() != waiting_.size()) {
        throw NodeError::chain("The event source answered a different number of slots than asked.");
      }
      for (std::size_t i = 0; i < found.size(); ++i) fill_slot(std::get<SlotState>(writes_[waiting_[i]]), found[i], now_);
    }
    keys_.clear();
    waiting_.clear();
    if (!writes_.empty()) {
      co_await service_.pool().run([](db::Connection& c, const std::vector<RefreshWrite>& w) { write_refreshed(c, w); },
                                   std::move(writes_));
    }
    writes_.clear();
  }

 private:
  ChainSyncService& service_;
  const EventSource& source_;
  std::int64_t now_;
  std::vector<RefreshWrite> writes_;
  std::vector<SlotKey> keys_;
  std::vector<std::size_t> waiting_;  // the position in writes_ of each key's slot
};

Task<void> refresh_offers(const EventSource& source, const Round& round, Refresh& refresh) {
  for (const auto& bytes : round.providers) {
    const Address provider{bytes};
    auto terms = co_await source.get_offer(provider);
    refresh.offer(provider.text(), std::move(terms));
  }
}

// The order's terms when it is not mirrored yet, then every slot as the contract sees it now.
Task<void> refresh_order(ChainSyncService& service, const EventSource& source, std::uint64_t order_id,
                         Refresh& refresh) {
  const auto mirrored =
      co_await service.pool().run([](db::Connection& c, std::uint64_t id) { return get_order(c, id); }, order_id);
  std::uint64_t slots = 0;
  if (!mirrored) {
    auto terms = co_await source.get_order(order_id);
    slots = terms.n;
    refresh.order(order_id, std::move(terms));
  } else if (mirrored->n >= 0 && mirrored->n <= static_cast<std::int64_t>(kMaxU32)) {
    slots = static_cast<std::uint64_t>(mirrored->n);
  }
  for (std::uint64_t index = 0; index < slots; ++index) {
    co_await refresh.slot(order_id, static_cast<std::uint32_t>(index));
  }
}

// Whether a log query over fewer blocks may pass: the endpoint refused it (an error object, a 4xx
// status), or its answer was too large to take (over the client's 64 MiB cap) or came cut short,
// which is how endpoints with a size limit answer a window of large manifests. Either way a
// window that stayed at its size would fail on the same blocks for good.
bool refused_range(const NodeError& error) {
  if (chain::refused_request(error)) return true;
  const auto* failure = error.chain_failure();
  return failure != nullptr && failure->reason == ChainFailure::Reason::Malformed;
}

// Logs of the window after `cursor`, read by `read` over at most `window` blocks, halved (down to
// one block) while the endpoint refuses the range; `window` keeps the size that passed. Sets `to`
// to the window's last block. Requires: head > cursor.
using LogRead = std::function<Task<std::vector<Log>>(std::uint64_t from, std::uint64_t to)>;
Task<std::vector<Log>> read_window(std::atomic<std::uint64_t>& window, std::uint64_t cursor, std::uint64_t head,
                                   std::uint64_t& to, LogRead read) {
  auto blocks = std::clamp<std::uint64_t>(window.load(), 1, kWindowBlocks);
  for (;;) {
    to = head - cursor > blocks ? cursor + blocks : head;
    try {
      co_return co_await read(cursor + 1, to);
    } catch (const NodeError& error) {
      if (to == cursor + 1 || !refused_range(error)) throw;
    }
    blocks = (to - cursor) / 2;
    window = blocks;
  }
}

// After a pass that succeeded the window doubles back, up to 5000 blocks.
void grow_window(std::atomic<std::uint64_t>& window) { window = std::min(kWindowBlocks, 2 * window.load()); }
}  // namespace

ChainSyncService::ChainSyncService(db::Pool pool, std::shared_ptr<const runtime::Clock> clock,
                                   std::uint64_t first_block)
    : pool_(std::move(pool)), clock_(std::move(clock)), first_block_(first_block) {}

Task<std::vector<ChainOffer>> ChainSyncService::list_active_offers() const {
  return pool_.run([](db::Connection& c) { return chain_sync::list_active_offers(c); });
}

Task<std::optional<ChainOffer>> ChainSyncService::get_offer(std::string provider) const {
  return pool_.run([](db::Connection& c, const std::string& p) { return chain_sync::get_offer(c, p); },
                   std::move(provider));
}

Task<std::optional<ChainOrder>> ChainSyncService::get_order(std::uint64_t order_id) const {
  return pool_.run([](db::Connection& c, std::uint64_t id) { return chain_sync::get_order(c, id); }, order_id);
}

Task<std::vector<ChainOrder>> ChainSyncService::list_orders_by_owner(std::string owner) const {
  return pool_.run([](db::Connection& c, const std::string& o) { return chain_sync::list_orders_by_owner(c, o); },
                   std::move(owner));
}

Task<std::vector<ChainSlot>> ChainSyncService::list_slots(std::uint64_t order_id) const {
  return pool_.run([](db::Connection& c, std::uint64_t id) { return chain_sync::list_slots(c, id); }, order_id);
}

Task<std::optional<ChainSlot>> ChainSyncService::get_slot(std::uint64_t order_id, std::uint32_t slot) const {
  return pool_.run([](db::Connection& c, std::uint64_t id, std::uint32_t index) { return chain_sync::get_slot(c, id, index); },
                   order_id, slot);
}

Task<std::vector<ChainEvent>> ChainSyncService::list_events(std::optional<std::string> name,
                                                            std::optional<std::string> party, std::int64_t since,
                                                            std::int64_t limit) const {
  return pool_.run([](db::Connection& c, const std::optional<std::string>& n, const std::optional<std::string>& p,
                      std::int64_t s, std::int64_t l) { return chain_sync::list_events(c, n, p, s, l); },
                   std::move(name), std::move(party), since, limit);
}

Task<std::vector<SettledCheck>> ChainSyncService::checks_of_order(std::uint64_t order_id) const {
  const auto id = static_cast<std::int64_t>(std::min<std::uint64_t>(order_id, std::numeric_limits<std::int64_t>::max()));
  return pool_.run([](db::Connection& c, std::int64_t i) { return chain_sync::checks_of_order(c, i); }, id);
}

Task<std::vector<ChainEvent>> ChainSyncService::list_events_named(std::vector<std::string> names,
                                                                  std::string party) const {
  return pool_.run([](db::Connection& c, const std::vector<std::string>& n,
                      const std::string& p) { return chain_sync::list_events_named(c, n, p); },
                   std::move(names), std::move(party));
}

Task<std::vector<ChainEvent>> ChainSyncService::list_events_of_owners_orders(std::string owner, std::int64_t since,
                                                                             std::int64_t limit) const {
  return pool_.run([](db::Connection& c, const std::string& o, std::int64_t s,
                      std::int64_t l) { return chain_sync::list_events_of_owners_orders(c, o, s, l); },
                   std::move(owner), since, limit);
}

Task<std::vector<std::tuple<std::int64_t, core::u128>>> ChainSyncService::sum_event_amounts(
    EventTotalFilter filter, std::vector<std::string> fields) const {
  return pool_.run([](db::Connection& c, const EventTotalFilter& f,
                      const std::vector<std::string>& named) { return chain_sync::sum_event_amounts(c, f, named); },
                   std::move(filter), std::move(fields));
}

Task<std::vector<SlotTotal>> ChainSyncService::sum_event_amounts_by_slot(EventTotalFilter filter,
                                                                         std::vector<std::string> fields) const {
  return pool_.run([](db::Connection& c, const EventTotalFilter& f,
                      const std::vector<std::string>& named) { return chain_sync::sum_event_amounts_by_slot(c, f, named); },
                   std::move(filter), std::move(fields));
}

Task<std::vector<std::tuple<std::int64_t, std::int64_t>>> ChainSyncService::newest_events_of_owners_orders(
    std::string owner) const {
  return pool_.run([](db::Connection& c, const std::string& o) { return chain_sync::newest_events_of_owners_orders(c, o); },
                   std::move(owner));
}

Task<std::vector<ChainOrder>> ChainSyncService::list_orders() const {
  return pool_.run([](db::Connection& c) { return chain_sync::list_orders(c); });
}

Task<std::vector<ChainSlot>> ChainSyncService::list_slots_of_owner(std::string owner) const {
  return pool_.run([](db::Connection& c, const std::string& o) { return chain_sync::list_slots_of_owner(c, o); },
                   std::move(owner));
}

Task<std::vector<std::int64_t>> ChainSyncService::settled_checks(std::uint64_t order_id) const {
  return pool_.run([](db::Connection& c, std::uint64_t id) { return chain_sync::settled_checks(c, id); }, order_id);
}

Task<std::vector<ChainSlot>> ChainSyncService::list_slots_by_provider(std::string provider) const {
  return pool_.run([](db::Connection& c, const std::string& p) { return chain_sync::list_slots_by_provider(c, p); },
                   std::move(provider));
}

Task<void> ChainSyncService::index_placed_order(PlacedOrder order) {
  const auto count = order.roots.size();
  OrderTerms terms{text::to_lower(order.owner),
                   chain::amount_text(chain::U256(order.price)),
                   chain::amount_text(chain::U256(order.per_check)),
                   order.duration,
                   order.shard_bytes,
                   order.step,
                   order.checks,
                   order.k,
                   count > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(count)};
  const auto placed_at = static_cast<std::int64_t>(std::min(clock_->now(), kMaxI64));
  // One transaction: a reader that finds the order finds its slots too. An order seen without
  // them counts no open slot, and one left half written by a failure would never get them, since
  // the event pass refreshes only orders that have slots waiting.
  co_await pool_.run(
      [](db::Connection& c, const PlacedOrder& placed, const OrderTerms& t, std::int64_t at) {
        db::Transaction transaction(c, db::Transaction::Mode::Immediate);
        upsert_order(c, placed.order_id, t, at);
        set_order_manifest(c, placed.manifest, placed.order_id);
        const auto slots = std::min(placed.roots.size(), placed.leaf_counts.size());
        for (std::size_t i = 0; i < slots; ++i) {
          const auto index = i > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(i);
          insert_slot(c, placed.order_id, index, chain::hash_text(placed.roots[i]), placed.leaf_counts[i]);
        }
        transaction.commit();
      },
      std::move(order), terms, placed_at);
  changes.fetch_add(1);
}

Task<void> ChainSyncService::mark_order_cancelled(std::uint64_t order_id) {
  co_await pool_.run([](db::Connection& c, std::uint64_t id) { cancel_open_slots(c, id); }, order_id);
  changes.fetch_add(1);
}

Task<void> ChainSyncService::store_file_key(std::string file_key, std::uint64_t order_id) {
  co_await pool_.run([](db::Connection& c, const std::string& key, std::uint64_t id) { set_order_file_key(c, key, id); },
                     std::move(file_key), order_id);
  changes.fetch_add(1);
}

Task<bool> ChainSyncService::next_pass(runtime::Duration most) const {
  const std::uint64_t wanted = passes_begun_.load() + 1;
  auto ended = passes_ended_.subscribe();
  auto reached = [](runtime::WatchReceiver<std::uint64_t>& passes, std::uint64_t number) -> Task<bool> {
    while (passes.borrow() < number) {
      if (!co_await passes.changed()) co_return false;
    }
    co_return true;
  };
  const auto outcome = co_await runtime::race(reached(ended, wanted), clock_->sleep(most));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

std::vector<std::int64_t> orders_in_turn(const std::vector<std::int64_t>& open, std::int64_t& after,
                                         std::size_t most) {
  std::vector<std::int64_t> ids;
  for (const auto id : open) {
    if (id >= 0) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() <= most) return ids;
  // From the first after the last one read, round to the start again.
  auto start = std::upper_bound(ids.begin(), ids.end(), after);
  std::vector<std::int64_t> taken;
  taken.reserve(most);
  for (std::size_t i = 0; i < most; ++i) {
    if (start == ids.end()) start = ids.begin();
    taken.push_back(*start++);
  }
  after = taken.back();
  return taken;
}

Task<std::uint64_t> apply_round(ChainSyncService& service, const EventSource& source) {
  // Whoever waits for a pass begun after its question learns of this one's end, however it ends.
  struct PassEnd {
    runtime::WatchSender<std::uint64_t>& ended;
    std::uint64_t number;
    ~PassEnd() { ended.send(number); }
  } const pass_end{service.passes_ended_, ++service.passes_begun_};
  const auto head = co_await source.block_number();
  const auto stored = co_await db::kv_get(service.pool(), std::string(kCursorKey));
  const auto cursor = stored ? error_rules::sync_cursor(*stored) : initial_cursor(service.first_block());
  if (head <= cursor) {
    service.behind = false;
    co_return 0;
  }
  // From the distance to the head, whatever window the endpoint allows.
  service.behind = head - cursor > kWindowBlocks;

  std::uint64_t to = 0;
  const auto logs = co_await read_window(service.log_window, cursor, head, to,
                                         [&source](std::uint64_t from, std::uint64_t last) {
                                           return source.market_logs(from, last);
                                         });
  const auto now = stored_time(service.clock().now());
  Round round{to, now, BlockTimes(source), {}, {}, {}};
  for (const auto& log : logs) co_await apply_log(service, source, round, log);

  Refresh refresh(service, source, now);
  co_await refresh_offers(source, round, refresh);
  const auto open = co_await service.pool().run([](db::Connection& c) { return list_open_order_ids(c); });
  for (const auto id : orders_in_turn(open, service.reread_after_, kOrdersRereadPerPass)) {
    round.orders.insert(static_cast<std::uint64_t>(id));
  }
  for (const auto order_id : round.orders) {
    if (!round.written.contains(order_id)) co_await refresh_order(service, source, order_id, refresh);
  }
  co_await refresh.write();

  co_await db::kv_set(service.pool(), std::string(kCursorKey), std::to_string(to));
  if (!logs.empty()) service.changes.fetch_add(1);
  grow_window(service.log_window);
  co_return to - cursor;
}

Task<void> scan_transfers(ChainSyncService& service, const EventSource& source, Address token, Address wallet,
                          std::size_t max_windows) {
  const auto key = "transfers." + wallet.text();
  const auto stored = co_await db::kv_get(service.pool(), key);
  std::uint64_t cursor = initial_cursor(service.first_block());
  if (stored) {
    const auto parsed = units::parse_u64(*stored);
    if (!parsed) throw NodeError::storage("The transfer scan cursor is corrupted.");
    cursor = *parsed;
  }
  const auto head = co_await source.block_number();
  BlockTimes times(source);
  for (std::size_t window = 0; window < max_windows && cursor < head; ++window) {
    std::uint64_t to = 0;
    // The event pass's window: the endpoint's range limit holds for both queries.
    const auto logs = co_await read_window(service.log_window, cursor, head, to,
                                           [&source, token, wallet](std::uint64_t from, std::uint64_t last) {
                                             return source.transfer_logs(token, wallet, from, last);
                                           });
    for (const auto& log : logs) {
      std::optional<events::Transfer> transfer;
      try {
        transfer = events::decode_log<events::Transfer>(log.topics, log.data);
      } catch (const chain::abi::DecodeError&) {
        continue;
      }
      service.changes.fetch_add(1);
      const auto block = log.block_number.value_or(to);
      const auto ts = stored_time(co_await times.of(block));
      const auto from = transfer->from.text();
      const auto receiver = transfer->to.text();
      const auto value = chain::amount_text(transfer->value);
      NewChainEvent row;
      row.block = block;
      row.log_index = log.log_index.value_or(0);
      row.tx_hash = log.transaction_hash ? chain::hash_text(*log.transaction_hash) : std::string();
      row.name = "Transfer";
      row.owner = from;
      row.provider = receiver;
      // Keys from, to, value in that order, unlike the sorted keys of the market events.
      row.data = R"({"from":")" + from + R"(","to":")" + receiver + R"(","value":")" + value + R"("})";
      row.ts = ts;
      co_await service.pool().run([](db::Connection& c, const NewChainEvent& e) { insert_event(c, e); }, row);
    }
    cursor = to;
    co_await db::kv_set(service.pool(), key, std::to_string(cursor));
  }
}

}  // namespace vortan::features::chain_sync
