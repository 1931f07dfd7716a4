#include "app/commands/market.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "api/views/files.hpp"
#include "api/views/values.hpp"
#include "app/node_state.hpp"
#include "app/views/node_views.hpp"
#include "base/error.hpp"
#include "base/units.hpp"
#include "chain/calls.hpp"
#include "features/chain_sync/service.hpp"
#include "features/market_data/service.hpp"
#include "net/quic/peer_net.hpp"

// GCC 12 reports a mismatched delete on these coroutines' frames that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vortan::app::commands {
namespace {

using core::u128;
using nlohmann::json;
using runtime::Task;
namespace sync = features::chain_sync;

constexpr std::array<std::uint64_t, 2> kTestnetChainIds = {421614, 412346};
// What the interface assumes for a retrieval's answer time and pause when the market cannot say.
constexpr std::uint64_t kRetrievalFallbackSeconds = 180;
constexpr std::string_view kRetrievalRefund = "50000";
// The `kind` of a payment that rewards a fast delivery (the number 1; a text "1" is not).
constexpr std::uint64_t kSpeedRewardKind = 1;
constexpr std::int64_t kActivityEvents = 200;
constexpr u128 kLargestAmount = ~u128(0);

// Totals stop at the largest amount instead of wrapping: the figures come from whatever the
// endpoint reported, and a wrapped sum would show a small, wrong figure.
u128 add_capped(u128 a, u128 b) { return b > kLargestAmount - a ? kLargestAmount : a + b; }

std::uint64_t mirror_id(std::int64_t id) { return id < 0 ? 0 : static_cast<std::uint64_t>(id); }

// The market's period length for order costs: read at most once per command, and only when a
// cost is computed; 1 when the timing cannot be had.
class PeriodLength {
 public:
  explicit PeriodLength(NodeState& node) : node_(node) {}

  Task<std::uint64_t> get() {
    if (!value_) {
      try {
        const auto timing = co_await views::chain_timing(node_);
        value_ = timing.period_len;
      } catch (const NodeError&) {
        value_ = 1;
      }
    }
    co_return *value_;
  }

 private:
  NodeState& node_;
  std::optional<std::uint64_t> value_;
};

// A whole number of the event's data that fits a signed 64-bit integer.
std::optional<std::int64_t> whole_number(const json& data, std::string_view key) {
  if (!data.is_object()) return std::nullopt;
  const auto found = data.find(key);
  if (found == data.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

// A text of the event's data; empty when it is missing or no string.
std::string member_text(const json& data, std::string_view key) {
  if (!data.is_object()) return {};
  const auto found = data.find(key);
  return found != data.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// One total over every event the filter takes, all orders together.
Task<u128> event_total(const sync::ChainSyncService& mirror, sync::EventTotalFilter filter,
                       std::vector<std::string> fields) {
  const auto totals = co_await mirror.sum_event_amounts(std::move(filter), std::move(fields));
  u128 sum = 0;
  for (const auto& [order_id, amount] : totals) sum = add_capped(sum, amount);
  co_return sum;
}

u128 compensation_of(const json& data) {
  return add_capped(api::views::json_amount(data, "amount_to_owner"), api::views::json_amount(data, "refund_to_owner"));
}

// ---------------------------------------------------------------------------------- wallet activity

struct Parties {
  std::string me;      // the wallet, "" without one
  std::string market;  // the market contract
  std::string zero;    // the address of mints and burns
};

struct Movement {
  std::string_view kind;
  u128 amount = 0;
  std::optional<std::string> counterparty;
};

struct PlainMovement {
  std::string_view event;
  std::string_view kind;
  std::string_view amount;  // the member of the data that holds the amount
};

constexpr std::array<PlainMovement, 4> kPlainMovements = {{
    {"SlotMatched", "collateral_locked", "collateral"},
    {"OrderCancelled", "refund", "refund"},
    {"PaymentReleased", "payment", "amount"},
    {"CollateralWithdrawn", "collateral_returned", "collateral"},
}};

// The movement an event other than OrderPlaced shows; none for one that shows nothing.
std::optional<Movement> movement_of(const sync::ChainEvent& event, const json& data, const Parties& parties) {
  if (event.name == "Transfer") {
    const std::string from = member_text(data, "from");
    const std::string to = member_text(data, "to");
    // The market's escrow moves show as the market's own events instead.
    if (from == parties.market || to == parties.market) return std::nullopt;
    const bool received = to == parties.me;
    std::string other = received ? from : to;
    Movement movement{received ? "received" : "sent", api::views::json_amount(data, "value"), std::nullopt};
    if (other != parties.zero) movement.counterparty = std::move(other);
    return movement;
  }
  if (event.name == "Slashed") {
    // Only the data owner is compensated; a slashed provider's own rows show nothing.
    if (event.owner != parties.me) return std::nullopt;
    return Movement{"compensation", compensation_of(data), std::nullopt};
  }
  for (const auto& plain : kPlainMovements) {
    if (event.name == plain.event)
      return Movement{plain.kind, api::views::json_amount(data, plain.amount), std::nullopt};
  }
  return std::nullopt;
}

// What a placed order locks: the event's terms, with the mirrored order for the duration, the
// schedule and the price per check where the event does not give them.
Task<u128> order_locked(const sync::ChainSyncService& mirror, PeriodLength& period, const sync::ChainEvent& event,
                        const json& data) {
  std::optional<sync::ChainOrder> order;
  if (event.order_id) order = co_await mirror.get_order(mirror_id(*event.order_id));
  const auto given_duration = whole_number(data, "duration");
  const std::int64_t duration = given_duration ? *given_duration : order ? order->duration : 0;
  std::string price = member_text(data, "price");
  if (price.empty()) price = "0";
  const std::string per_check = order ? order->per_check : "0";
  const auto step = whole_number(data, "step");
  const auto checks = whole_number(data, "checks");
  std::optional<api::views::OrderSchedule> schedule;
  if (step && checks && *step >= 0 && *checks >= 0) {
    schedule = api::views::OrderSchedule{*step, *checks};
  } else if (order) {
    schedule = api::views::OrderSchedule{order->step, order->checks};
  }
  const std::uint64_t period_len = co_await period.get();
  co_return api::views::order_total_cost(period_len, schedule, price, per_check,
                                         whole_number(data, "shard_bytes").value_or(0), duration,
                                         whole_number(data, "n").value_or(0));
}

json activity_json(const sync::ChainEvent& event, const Movement& movement) {
  return json{{"tx_hash", event.tx_hash},
              {"kind", movement.kind},
              {"token", "USDG"},
              {"amount", units::u128_text(movement.amount)},
              {"counterparty", movement.counterparty ? json(*movement.counterparty) : json(nullptr)},
              {"at", event.ts}};
}

}  // namespace

Task<json> get_network_params(NodeState& node) {
  const auto timing = co_await views::chain_timing(node);
  std::uint64_t deadline = kRetrievalFallbackSeconds;
  std::uint64_t cooldown = kRetrievalFallbackSeconds;
  try {
    auto call = chain::calls::step_timing(1);
    const auto step = co_await node.chain.read(std::move(call));
    deadline = step[1];
    cooldown = step[2];
  } catch (const NodeError&) {
    // A market without the call, or an endpoint out of reach: the interface's own assumption.
  }
  const auto& settings = node.config.chain;
  const bool testnet =
      std::find(kTestnetChainIds.begin(), kTestnetChainIds.end(), settings.chain_id) != kTestnetChainIds.end();
  co_return json{{"market_address", api::views::address_hex(settings.market)},
                 {"period_len", timing.period_len},
                 {"retrieval_cooldown", cooldown},
                 {"retrieval_deadline", deadline},
                 {"retrieval_refund", kRetrievalRefund},
                 {"testnet", testnet},
                 {"usdg_address", api::views::address_hex(settings.usdg)},
                 {"window_len", timing.window_len}};
}

Task<json> get_kpis(NodeState& node) {
  const std::string me = views::wallet_address_text(node);
  const auto price = co_await node.market->market_price();
  // What the node's own requests found of late, never a request of this read's own: an endpoint
  // that is silent would hold the window for the whole time limit.
  const std::string_view endpoint = views::endpoint_state_text(node);
  const bool online = endpoint == "answering";

  const sync::ChainSyncService& mirror = *node.chain_sync;
  PeriodLength period(node);
  u128 spent = 0;
  std::uint64_t renter_contracts = 0;
  std::uint64_t files = 0;
  std::string owner = me;
  const auto orders = co_await mirror.list_orders_by_owner(std::move(owner));
  for (const auto& order : orders) {
    const auto slots = co_await mirror.list_slots(mirror_id(order.order_id));
    renter_contracts += static_cast<std::uint64_t>(
        std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.status == 1; }));
    if (std::any_of(slots.begin(), slots.end(), [](const auto& s) { return s.status == 0 || s.status == 1; })) ++files;
    const std::uint64_t period_len = co_await period.get();
    spent = add_capped(
        spent, api::views::order_total_cost(period_len, api::views::OrderSchedule{order.step, order.checks},
                                            order.price, order.per_check, order.shard_bytes, order.duration, order.n));
  }

  // Every event counts, however many the wallet has: each total is summed by the mirror's store.
  // (The filters and fields are named first: GCC cannot keep a braced list alive across a co_await.)
  const std::vector<std::string> compensation_fields = {"amount_to_owner", "refund_to_owner"};
  const std::vector<std::string> refund_fields = {"refund"};
  const std::vector<std::string> amount_fields = {"amount"};
  const sync::EventTotalFilter slashed{"Slashed", std::nullopt, me, std::nullopt, std::nullopt};
  const sync::EventTotalFilter cancelled{"OrderCancelled", std::nullopt, me, std::nullopt, std::nullopt};
  const sync::EventTotalFilter payments{"PaymentReleased", me, std::nullopt, std::nullopt, std::nullopt};
  const sync::EventTotalFilter speed_rewards{"PaymentReleased", me, std::nullopt, kSpeedRewardKind, std::nullopt};
  const u128 compensated = co_await event_total(mirror, slashed, compensation_fields);
  const u128 refunds = co_await event_total(mirror, cancelled, refund_fields);
  spent = spent > refunds ? spent - refunds : 0;
  const u128 earned = co_await event_total(mirror, payments, amount_fields);
  const u128 speed = co_await event_total(mirror, speed_rewards, amount_fields);

  std::string provider = me;
  const auto served = co_await mirror.list_slots_by_provider(std::move(provider));
  const auto provider_contracts =
      std::count_if(served.begin(), served.end(), [](const auto& s) { return s.status == 1; });
  const std::uint64_t peers = node.endpoint ? node.endpoint->peer_count() : 0;

  co_return json{{"active_contracts_provider", provider_contracts},
                 {"active_contracts_renter", renter_contracts},
                 {"active_files", files},
                 {"market_price", price.price ? json(price.price->str()) : json(nullptr)},
                 {"market_price_source", price.source},
                 {"endpoint", endpoint},
                 {"online", online},
                 {"peers", peers},
                 {"total_compensated", units::u128_text(compensated)},
                 {"total_earned", units::u128_text(earned)},
                 {"total_speed_reward", units::u128_text(speed)},
                 {"total_spent", units::u128_text(spent)}};
}

Task<json> list_wallet_activity(NodeState& node) {
  Parties parties{views::wallet_address_text(node), api::views::address_hex(node.config.chain.market),
                  "0x" + std::string(40, '0')};
  const sync::ChainSyncService& mirror = *node.chain_sync;
  PeriodLength period(node);
  std::optional<std::string> party = parties.me;
  const auto events = co_await mirror.list_events(std::nullopt, std::move(party), 0, kActivityEvents);
  json items = json::array();
  for (const auto& event : events) {
    const json data = api::views::event_json(event);
    if (event.name == "OrderPlaced") {
      const u128 locked = co_await order_locked(mirror, period, event, data);
      items.push_back(activity_json(event, Movement{"order_locked", locked, std::nullopt}));
    } else if (const auto movement = movement_of(event, data, parties)) {
      items.push_back(activity_json(event, *movement));
    }
  }
  co_return items;
}

}  // namespace vortan::app::commands

#pragma GCC diagnostic pop
