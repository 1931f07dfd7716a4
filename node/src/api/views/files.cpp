/*
 * Joins the mirrored chain state with the order service's file entries into the rows of the files
 * list. files_view sums the money of the orders first, then reads slots, order and settled checks
 * per file and passes them through check_counts and order_entry; shown_status decides the status
 * from the slots, the schedule and the clock. order_row_facts runs the same shown_status on data
 * read in bulk, so both judge an order by one rule. Products and sums for money and expiry
 * saturate instead of wrapping.
 */
#include "api/views/files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <string_view>
#include <vector>

#include "api/views/values.hpp"
#include "base/text.hpp"
#include "base/units.hpp"
#include "features/chain_sync/service.hpp"
#include "features/orders/service.hpp"
#include "features/proofs/types.hpp"

namespace vortan::api::views {

namespace {

using core::saturating_add;
using core::saturating_mul;
using features::chain_sync::ChainOrder;
using features::chain_sync::ChainSlot;
using features::orders::FileEntry;
using nlohmann::json;

constexpr core::u128 kMaxU128 = ~core::u128{0};

// The product passes the maximum exactly when b is above the integer quotient max / a, so the test
// needs no overflowing product. The a != 0 test comes first because it guards that division.
core::u128 saturating_mul128(core::u128 a, core::u128 b) {
  if (a != 0 && b > kMaxU128 / a) return kMaxU128;
  return a * b;
}

core::u128 saturating_add128(core::u128 a, core::u128 b) { return b > kMaxU128 - a ? kMaxU128 : a + b; }

// A plain cast would turn -1 into 2^64 - 1, and so into a huge step or count.
std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// A matched slot whose latest miss has no later proof, or whose newest check past its window has
// no proof: its proof is overdue. The second test is not in the rule of last misses alone, which
// waits for a report: a report the owner cannot send (no gas, a wallet that turns it down) would
// leave a file whose provider stopped proving reading as stored.
bool slot_at_risk(const ChainSlot& slot, std::uint64_t step, std::uint64_t checks, const FilesContext& context) {
  if (slot.status != 1) return false;
  const bool proven = is_slot_period(slot.last_proof_period);
  // A miss in period 12 after a proof in 10 is overdue; a proof in 12 or later clears it, as the
  // comparison is strict. `proven` is tested first because last_proof_period may hold no period to
  // compare.
  if (is_slot_period(slot.last_miss_period) && (!proven || *slot.last_miss_period > *slot.last_proof_period)) {
    return true;
  }
  if (!context.timing_known || !is_slot_period(slot.first_period)) return false;
  const features::proofs::CheckSchedule schedule{static_cast<std::uint64_t>(*slot.first_period), step, checks};
  const auto past_due =
      features::proofs::past_due_checks(schedule, context.now, context.timing, context.timing.window(step));
  if (past_due.empty()) return false;
  // Only the newest due check is compared: with due periods 10, 15 and 20, a last proof in 15 is
  // at risk and one in 20 is not, even if 10 was never proven.
  return !proven || static_cast<std::uint64_t>(*slot.last_proof_period) < past_due.back();
}

// The earliest end over the slots with status 1 or 4; none when no such slot has a first period. A
// slot ends checks × step periods after its first: genesis 1000, period length 60, first period
// 10, step 5 and 4 checks give period 30 and the time 1000 + 30 × 60 = 2800.
std::optional<std::uint64_t> expires_at(const std::vector<ChainSlot>& slots, const ChainTiming& timing,
                                        std::uint64_t step, std::uint64_t checks) {
  std::optional<std::uint64_t> earliest;
  for (const auto& slot : slots) {
    if ((slot.status != 1 && slot.status != 4) || !is_slot_period(slot.first_period)) continue;
    const std::uint64_t last = saturating_add(static_cast<std::uint64_t>(*slot.first_period), saturating_mul(checks, step));
    const std::uint64_t end = saturating_add(timing.genesis, saturating_mul(last, timing.period_len));
    if (!earliest || end < *earliest) earliest = end;
  }
  return earliest;
}

struct Money {
  core::u128 paid = 0;
  core::u128 refunded = 0;
};

// What each of the owner's orders paid its providers and gave back to the owner, summed over all
// of the orders' events (whoever their parties: a payment names only the order and the provider).
runtime::Task<std::map<std::int64_t, Money>> money_of_orders(const features::chain_sync::ChainSyncService& mirror,
                                                            const std::string& owner) {
  struct Counted {
    std::string_view name;
    std::vector<std::string> fields;
    bool paid;
  };
  const Counted counted[] = {
      {"PaymentReleased", {"amount"}, true},
      {"Slashed", {"amount_to_owner", "refund_to_owner"}, false},
      {"OrderCancelled", {"refund"}, false},
      {"RetrievalOpened", {"refund"}, false},
  };
  std::map<std::int64_t, Money> money;
  for (const auto& count : counted) {
    // Built anew for each event name, because the filter is moved into the call.
    features::chain_sync::EventTotalFilter filter;
    filter.name = std::string(count.name);
    filter.order_owner = owner;
    const auto totals = co_await mirror.sum_event_amounts(std::move(filter), count.fields);
    for (const auto& [order_id, total] : totals) {
      // operator[] creates a zero Money for an order seen for the first time; an order with no
      // total stays out of the map, and files_view shows it zeros.
      auto& sum = count.paid ? money[order_id].paid : money[order_id].refunded;
      sum = saturating_add128(sum, total);
    }
  }
  co_return money;
}

// The order's check interval and count as the row reads them: 1 and 0 without its mirror row.
struct RowSchedule {
  std::uint64_t step = 1;
  std::uint64_t checks = 0;
};

RowSchedule row_schedule(const std::optional<ChainOrder>& order) {
  if (!order) return {};
  // A step below 1 is raised to 1, so that successive checks fall in different periods.
  return {non_negative(std::max<std::int64_t>(order->step, 1)), non_negative(order->checks)};
}

// The row's status from the files list's base status of the order.
std::string shown_status(std::string_view base, const std::vector<ChainSlot>& slots, const RowSchedule& schedule,
                         const FilesContext& context) {
  // Expiry is tested before the base status, so once the earliest slot end is reached the row
  // reads expired whatever the base says. Before that, only a stored order is searched for slots
  // at risk; degraded reads as at_risk without a look at the slots, and a base with no case of its
  // own reads as matching.
  const auto expiry = expires_at(slots, context.timing, schedule.step, schedule.checks);
  if (expiry && context.now >= *expiry) return "expired";
  if (base == "stored") {
    const bool at_risk = std::any_of(slots.begin(), slots.end(), [&](const ChainSlot& slot) {
      return slot_at_risk(slot, schedule.step, schedule.checks, context);
    });
    return at_risk ? "at_risk" : "stored";
  }
  if (base == "expired" || base == "cancelled") return std::string(base);
  if (base == "degraded") return "at_risk";
  return "matching";
}

// Trailing slashes are cut first, so a web_url with or without them gives one slash before
// "public".
std::string public_url(std::string_view web_url, std::int64_t order_id) {
  while (web_url.ends_with('/')) web_url.remove_suffix(1);
  return std::string(web_url) + "/public/" + std::to_string(order_id);
}

json unsent_json(const std::vector<features::orders::UnsentSlot>& unsent) {
  json list = json::array();
  for (const auto& slot : unsent) list.push_back({{"provider", slot.provider}, {"slot", slot.slot}});
  return list;
}

json stalled_json(const std::vector<features::orders::StalledSlot>& stalled) {
  json list = json::array();
  for (const auto& slot : stalled) {
    list.push_back({{"providers", slot.providers}, {"retrying", slot.retrying}, {"slot", slot.slot}});
  }
  return list;
}

// The order's checks as the owner follows them: the proofs the market accepted, and the checks it
// missed, a check past its window without an accepted proof (reported or not) for a matched or
// ended slot, and the penalties counted against a slot since ended by them.
struct CheckCounts {
  std::uint64_t accepted = 0;
  std::uint64_t missed = 0;
};

// Accepted proofs come from the settled records of all slots and need no timing. Missed checks
// depend on the slot's status: for 1 and 4 the schedule is walked and due periods without a proof
// are counted; for 2 the slot's unaccepted records are counted; other statuses add none.
CheckCounts check_counts(const std::vector<ChainSlot>& slots, const std::vector<features::chain_sync::SettledCheck>& settled,
                         const RowSchedule& schedule, const FilesContext& context) {
  CheckCounts counts;
  std::set<std::pair<std::int64_t, std::int64_t>> proven;
  for (const auto& check : settled) {
    // insert reports false for a slot and period already seen, so a repeated record counts once.
    if (check.accepted && proven.insert({check.slot, check.period}).second) ++counts.accepted;
  }
  for (const auto& slot : slots) {
    if (!is_slot_period(slot.first_period)) continue;
    if (slot.status == 1 || slot.status == 4) {
      if (!context.timing_known) continue;
      const std::uint64_t window = context.timing.window(schedule.step);
      for (std::uint64_t check = 0; check < schedule.checks; ++check) {
        const std::uint64_t period = saturating_add(static_cast<std::uint64_t>(*slot.first_period),
                                                    saturating_mul(check, schedule.step));
        // Later checks open later, so the first one whose window is still running ends the walk.
        // With first period 10, step 5 and 4 checks the periods are 10, 15, 20 and 25; if the
        // window of 20 is still open, only 10 and 15 can be missed. A window that ends exactly now
        // counts as past.
        if (saturating_add(context.timing.opens(period), window) > context.now) break;
        if (!proven.contains({slot.slot, static_cast<std::int64_t>(period)})) ++counts.missed;
      }
    } else if (slot.status == 2) {
      counts.missed += static_cast<std::uint64_t>(std::count_if(settled.begin(), settled.end(), [&](const auto& check) {
        return !check.accepted && check.slot == slot.slot;
      }));
    }
  }
  return counts;
}

json order_entry(const FileEntry& entry, const std::vector<ChainSlot>& slots, const std::optional<ChainOrder>& order,
                 const Money& money, const CheckCounts& counted_checks, const FilesContext& context) {
  const RowSchedule schedule = row_schedule(order);
  const auto [step, checks] = schedule;
  const auto expiry = expires_at(slots, context.timing, step, checks);
  // Stays 0 while the mirror has no row for the order.
  core::u128 locked = 0;
  if (order) {
    locked = order_total_cost(context.timing.period_len, OrderSchedule{order->step, order->checks}, order->price,
                              order->per_check, order->shard_bytes, order->duration, entry.total_slots);
  }
  return {
      {"checks", checks},
      {"created_at", entry.created_at},
      {"duration", entry.duration},
      {"expires_at", expiry ? json(*expiry) : json(nullptr)},
      {"is_public", entry.is_public},
      {"k", entry.k},
      {"locked", units::u128_text(locked)},
      {"matched_slots", entry.matched_slots},
      {"name", entry.name},
      {"open_slots", entry.open_slots},
      {"order_id", std::to_string(entry.order_id)},
      {"paid", units::u128_text(money.paid)},
      {"price", entry.price},
      {"proofs_accepted", counted_checks.accepted},
      {"proofs_missed", counted_checks.missed},
      {"public_url", entry.is_public ? json(public_url(context.web_url, entry.order_id)) : json(nullptr)},
      {"refunded", units::u128_text(money.refunded)},
      {"size_bytes", entry.size_bytes},
      // The open slots no provider took after every send to it failed, for which the window
      // offers the cancellation of the unmatched part.
      {"stalled_slots", stalled_json(entry.stalled_slots)},
      {"status", shown_status(entry.status, slots, schedule, context)},
      {"step", step},
      {"total_slots", entry.total_slots},
      // The slots a provider took without this node's delivery, for which the window offers
      // check_slot_holder.
      {"unsent_slots", unsent_json(entry.unsent_slots)},
  };
}

}  // namespace

// Multiplies the cost of one check by the number of checks and then by the slots: per_check 50, 4
// checks and 3 slots give 600. The interval matters only when the count must come from the
// duration, or when per_check reads 0 and the cost of a check must be worked out from the price.
core::u128 order_total_cost(std::uint64_t period_len, std::optional<OrderSchedule> schedule, std::string_view price,
                            std::string_view per_check, std::int64_t shard_bytes, std::int64_t duration,
                            std::int64_t slots) {
  std::uint64_t every = 0;
  std::uint64_t checks = 0;
  if (schedule) {
    every = non_negative(std::max<std::int64_t>(schedule->step, 1));
    checks = non_negative(schedule->checks);
  } else {
    const std::uint64_t d = non_negative(duration);
    every = core::check_count(d, period_len);
    // Rounds up, so a last partial interval still has its check: d 10 with every 4 gives 3.
    checks = core::div_ceil_nonzero(d, every);
  }
  core::u128 one_check = parse_u128(per_check);
  if (one_check == 0) {
    const auto cost = core::storage_cost(parse_u128(price), non_negative(shard_bytes), saturating_mul(every, period_len));
    // With every 5 and a period of 60 seconds, one check pays for 300 seconds of storage.
    one_check = cost.value_or(0);
  }
  return saturating_mul128(saturating_mul128(one_check, checks), non_negative(slots));
}

// The keys upload_id, kind, percent and error appear here and not in order_entry, which lets a
// reader of the mixed list tell the two row shapes apart.
json upload_entry_json(const features::orders::UploadView& upload) {
  return {
      {"created_at", upload.created_at},
      {"duration", upload.duration},
      {"error", upload.error ? json(*upload.error) : json(nullptr)},
      {"k", upload.k},
      {"kind", upload.kind},
      {"name", upload.name},
      {"order_id", upload.order_id ? json(*upload.order_id) : json(nullptr)},
      {"percent", upload.percent},
      {"price", upload.price},
      {"size_bytes", upload.size_bytes},
      {"status", upload.status},
      {"total_slots", upload.total_slots},
      {"upload_id", upload.upload_id},
  };
}

// context and search are taken by value, so the coroutine frame owns them across its suspensions;
// the two services are held by reference and must outlive the task.
runtime::Task<json> files_view(const features::orders::OrderService& orders,
                               const features::chain_sync::ChainSyncService& mirror, FilesContext context,
                               std::optional<std::string> search) {
  const auto money = co_await money_of_orders(mirror, context.owner);
  std::optional<std::string> needle;
  if (search) needle = text::to_lower(*search);

  json list = json::array();
  const auto uploads = co_await orders.list_uploads(needle);
  for (const auto& upload : uploads) list.push_back(upload_entry_json(orders.upload_view(upload)));

  const auto files = co_await orders.list_files(context.owner);
  for (const auto& entry : files) {
    // The name filter runs before the three mirror reads, so a file that does not match costs none
    // of them. An empty search text matches every file name.
    if (needle && text::to_lower(entry.name).find(*needle) == std::string::npos) continue;
    const auto id = non_negative(entry.order_id);
    const auto slots = co_await mirror.list_slots(id);
    const auto order = co_await mirror.get_order(id);
    const auto settled = co_await mirror.checks_of_order(id);
    const auto counted = money.find(entry.order_id);
    const CheckCounts checks = check_counts(slots, settled, row_schedule(order), context);
    list.push_back(
        order_entry(entry, slots, order, counted == money.end() ? Money{} : counted->second, checks, context));
  }
  co_return list;
}

// Groups the bulk reads by order id in memory, where files_view reads the mirror once more for
// each order. A value looks like "stored 42": the shown status, a space and the newest event id,
// or 0 when the order has no event.
runtime::Task<std::map<std::string, std::string>> order_row_facts(const features::chain_sync::ChainSyncService& mirror,
                                                                  FilesContext context) {
  const auto orders = co_await mirror.list_orders_by_owner(context.owner);
  const auto slots = co_await mirror.list_slots_of_owner(context.owner);
  const auto newest = co_await mirror.newest_events_of_owners_orders(context.owner);
  std::map<std::int64_t, std::vector<ChainSlot>> slots_by_order;
  for (const auto& slot : slots) slots_by_order[slot.order_id].push_back(slot);
  std::map<std::int64_t, std::int64_t> newest_by_order;
  for (const auto& [order_id, event_id] : newest) newest_by_order[order_id] = event_id;
  std::map<std::string, std::string> facts;
  for (const auto& order : orders) {
    // operator[] gives an order without slots an empty list, so its base status is worked out like
    // the others.
    const auto& held = slots_by_order[order.order_id];
    const auto base = features::orders::file_status(features::orders::count_by_status(held));
    const auto event = newest_by_order.find(order.order_id);
    facts[std::to_string(order.order_id)] =
        shown_status(base, held, row_schedule(order), context) + " " +
        std::to_string(event == newest_by_order.end() ? 0 : event->second);
  }
  co_return facts;
}

}  // namespace vortan::api::views
