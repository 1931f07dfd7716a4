#include "api/views/files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <vector>

#include "api/views/values.hpp"
#include "base/text.hpp"
#include "base/units.hpp"
#include "features/chain_sync/service.hpp"
#include "features/orders/service.hpp"

namespace vortan::api::views {

namespace {

using core::saturating_add;
using core::saturating_mul;
using features::chain_sync::ChainEvent;
using features::chain_sync::ChainOrder;
using features::chain_sync::ChainSlot;
using features::orders::FileEntry;
using nlohmann::json;

constexpr core::u128 kMaxU128 = ~core::u128{0};
constexpr std::int64_t kEventLimit = 10'000;

core::u128 saturating_mul128(core::u128 a, core::u128 b) {
  if (a != 0 && b > kMaxU128 / a) return kMaxU128;
  return a * b;
}

core::u128 saturating_add128(core::u128 a, core::u128 b) { return b > kMaxU128 - a ? kMaxU128 : a + b; }

std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// A matched slot whose latest miss has no later proof.
bool slot_at_risk(const ChainSlot& slot) {
  if (slot.status != 1 || !is_slot_period(slot.last_miss_period)) return false;
  return !is_slot_period(slot.last_proof_period) || *slot.last_miss_period > *slot.last_proof_period;
}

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

Money money_of(const std::vector<ChainEvent>& events, std::int64_t order_id) {
  Money money;
  for (const auto& event : events) {
    if (!event.order_id || *event.order_id != order_id) continue;
    if (event.name == "PaymentReleased") {
      money.paid = saturating_add128(money.paid, json_amount(event_json(event), "amount"));
    } else if (event.name == "Slashed") {
      const json data = event_json(event);
      money.refunded = saturating_add128(money.refunded, json_amount(data, "amount_to_owner"));
      money.refunded = saturating_add128(money.refunded, json_amount(data, "refund_to_owner"));
    } else if (event.name == "OrderCancelled" || event.name == "RetrievalOpened") {
      money.refunded = saturating_add128(money.refunded, json_amount(event_json(event), "refund"));
    }
  }
  return money;
}

std::string shown_status(const FileEntry& entry, const std::vector<ChainSlot>& slots, bool expired) {
  if (expired) return "expired";
  if (entry.status == "stored") {
    const bool at_risk = std::any_of(slots.begin(), slots.end(), slot_at_risk);
    return at_risk ? "at_risk" : "stored";
  }
  if (entry.status == "expired" || entry.status == "cancelled") return entry.status;
  if (entry.status == "degraded") return "at_risk";
  return "matching";
}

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

json order_entry(const FileEntry& entry, const std::vector<ChainSlot>& slots, const std::optional<ChainOrder>& order,
                 const std::vector<ChainEvent>& events, const FilesContext& context) {
  const std::uint64_t step = order ? non_negative(std::max<std::int64_t>(order->step, 1)) : 1;
  const std::uint64_t checks = order ? non_negative(order->checks) : 0;
  const auto expiry = expires_at(slots, context.timing, step, checks);
  const Money money = money_of(events, entry.order_id);
  core::u128 locked = 0;
  if (order) {
    locked = order_total_cost(context.timing.period_len, OrderSchedule{order->step, order->checks}, order->price,
                              order->per_check, order->shard_bytes, order->duration, entry.total_slots);
  }
  const bool expired = expiry && context.now >= *expiry;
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
      {"public_url", entry.is_public ? json(public_url(context.web_url, entry.order_id)) : json(nullptr)},
      {"refunded", units::u128_text(money.refunded)},
      {"size_bytes", entry.size_bytes},
      // The open slots no provider took after every send to it failed, for which the window
      // offers the cancellation of the unmatched part.
      {"stalled_slots", stalled_json(entry.stalled_slots)},
      {"status", shown_status(entry, slots, expired)},
      {"step", step},
      {"total_slots", entry.total_slots},
      // The slots a provider took without this node's delivery, for which the window offers
      // check_slot_holder.
      {"unsent_slots", unsent_json(entry.unsent_slots)},
  };
}

}  // namespace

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
    checks = core::div_ceil_nonzero(d, every);
  }
  core::u128 one_check = parse_u128(per_check);
  if (one_check == 0) {
    const auto cost = core::storage_cost(parse_u128(price), non_negative(shard_bytes), saturating_mul(every, period_len));
    one_check = cost.value_or(0);
  }
  return saturating_mul128(saturating_mul128(one_check, checks), non_negative(slots));
}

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

runtime::Task<json> files_view(const features::orders::OrderService& orders,
                               const features::chain_sync::ChainSyncService& mirror, FilesContext context,
                               std::optional<std::string> search) {
  std::optional<std::string> party = context.owner;
  const auto events = co_await mirror.list_events(std::nullopt, std::move(party), 0, kEventLimit);
  std::optional<std::string> needle;
  if (search) needle = text::to_lower(*search);

  json list = json::array();
  const auto uploads = co_await orders.list_uploads(needle);
  for (const auto& upload : uploads) list.push_back(upload_entry_json(orders.upload_view(upload)));

  const auto files = co_await orders.list_files(context.owner);
  for (const auto& entry : files) {
    if (needle && text::to_lower(entry.name).find(*needle) == std::string::npos) continue;
    const auto id = non_negative(entry.order_id);
    const auto slots = co_await mirror.list_slots(id);
    const auto order = co_await mirror.get_order(id);
    list.push_back(order_entry(entry, slots, order, events, context));
  }
  co_return list;
}

}  // namespace vortan::api::views
