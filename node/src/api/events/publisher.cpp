/*
 * Decides which channels are due, builds their views and emits the values that differ from what
 * each channel remembers. run_status_publisher repeats StatusPublisher::pass, which asks a
 * channel's PublishCadence, has build turn the source's view into keyed entries and filters those
 * through changed_entries. Between passes the publisher keeps two counter values, a first-pass
 * flag and each channel's cadence and last-sent map. For proof alerts cleared_entries must run
 * before changed_entries, which moves the entries away.
 */
#include "api/events/publisher.hpp"

#include <boost/system/system_error.hpp>

#include <exception>
#include <set>

#include "api/views/records.hpp"
#include "base/runtime/waits.hpp"

namespace vortan::api::events {

using nlohmann::json;
using namespace std::chrono_literals;

// With the wallet channel's 15 s and 2 s, a change seen 1 s after a publication returns false but
// stays in dirty, so a call at 2 s returns true without a new signal. A zero min_gap lets a change
// through at once.
bool PublishCadence::should_publish(bool changed, Instant now) {
  dirty = dirty || changed;
  if (last) {
    const auto elapsed = now > *last ? now - *last : Instant::duration::zero();
    if (elapsed < every && (!dirty || elapsed < min_gap)) return false;
  }
  last = now;
  dirty = false;
  return true;
}

namespace {

// The number kinds of the comparison: a non-negative integer is one kind whether it was stored
// signed or unsigned.
enum class NumberKind { NonNegative, Negative, Floating };

NumberKind number_kind(const json& value) {
  if (value.is_number_float()) return NumberKind::Floating;
  if (value.is_number_unsigned()) return NumberKind::NonNegative;
  return value.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
}

bool same_number(const json& a, const json& b) {
  const NumberKind kind = number_kind(a);
  if (kind != number_kind(b)) return false;
  switch (kind) {
    case NumberKind::Floating: return a.get<double>() == b.get<double>();
    case NumberKind::Negative: return a.get<std::int64_t>() == b.get<std::int64_t>();
    // A signed value of this kind is zero or more, so reading it as unsigned keeps its value.
    case NumberKind::NonNegative: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  return false;
}

}  // namespace

bool same_json(const json& a, const json& b) {
  // Numbers go first because the library gives a signed 5 and an unsigned 5 different types, which
  // the type test below would call unequal.
  if (a.is_number() && b.is_number()) return same_number(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto item = a.begin(); item != a.end(); ++item) {
      const auto other = b.find(item.key());
      if (other == b.end() || !same_json(item.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::vector<json> changed_entries(LastSent& last_sent, std::vector<PublishEntry> entries) {
  std::vector<json> payloads;
  for (auto& entry : entries) {
    const auto known = last_sent.find(entry.key);
    if (known != last_sent.end() && same_json(known->second, entry.compare)) continue;
    if (known != last_sent.end()) {
      known->second = std::move(entry.compare);
    } else {
      last_sent.emplace(std::move(entry.key), std::move(entry.compare));
    }
    payloads.push_back(std::move(entry.payload));
  }
  return payloads;
}

std::vector<json> cleared_entries(LastSent& last_sent, const std::vector<PublishEntry>& entries) {
  std::set<std::string_view> kept;
  // The set holds views into the entries' keys, so the entries must stay unmoved while it is in
  // use.
  for (const auto& entry : entries) kept.insert(entry.key);
  std::vector<json> payloads;
  for (auto known = last_sent.begin(); known != last_sent.end();) {
    if (kept.contains(known->first)) {
      ++known;
      continue;
    }
    json payload = std::move(known->second);
    // What goes out is the remembered compare value, since the entry itself is gone; a non-object
    // cannot take the flag and is sent as it was.
    if (payload.is_object()) payload["cleared"] = true;
    payloads.push_back(std::move(payload));
    known = last_sent.erase(known);
  }
  return payloads;
}

std::vector<PublishEntry> order_progress_entries(const std::vector<features::orders::OrderProgressEntry>& orders) {
  std::vector<PublishEntry> entries;
  entries.reserve(orders.size());
  for (const auto& order : orders) {
    json record = views::order_progress_json(order.progress);
    // The row takes part in the comparison but not in the payload, so a change of row alone also
    // sends the record again.
    json compare = {{"progress", record}, {"public", order.is_public}, {"row", order.row}};
    entries.push_back(PublishEntry{order.progress.order_id, std::move(compare), std::move(record)});
  }
  return entries;
}

std::vector<PublishEntry> alert_entries(std::vector<std::pair<std::string, json>> alerts) {
  std::vector<PublishEntry> entries;
  entries.reserve(alerts.size());
  // Braced initialisers run left to right, so alert is copied into compare before it is moved into
  // payload; the reverse order would remember a moved-from value.
  for (auto& [id, alert] : alerts) entries.push_back(PublishEntry{std::move(id), alert, std::move(alert)});
  return entries;
}

namespace {

json member_or_null(const json& row, std::string_view name) {
  if (!row.is_object()) return nullptr;
  const auto found = row.find(name);
  return found == row.end() ? json(nullptr) : *found;
}

}  // namespace

std::vector<PublishEntry> host_contract_entries(std::vector<json> rows) {
  std::vector<PublishEntry> entries;
  entries.reserve(rows.size());
  for (auto& row : rows) {
    // dump keeps the quotes of a string, so order_id "a" with slot 2 gives "a":2, while a string
    // slot "2" gives a different key. Rows that are not objects all share null:null.
    std::string key = member_or_null(row, "order_id").dump() + ":" + member_or_null(row, "slot").dump();
    entries.push_back(PublishEntry{std::move(key), row, std::move(row)});
  }
  return entries;
}

// The initialisers must follow the order of Channel, because pass and channel() convert between
// enum value and array index. An empty last makes every channel due on the first pass.
StatusPublisher::StatusPublisher(bool development_chain)
    : channels_{PublishChannel{kStatusEvent, PublishCadence{5s, 0s, std::nullopt, false}, {}},
                PublishChannel{kWalletEvent, PublishCadence{development_chain ? 5s : 15s, 2s, std::nullopt, false}, {}},
                PublishChannel{kOrderProgressEvent, PublishCadence{2s, 0s, std::nullopt, false}, {}},
                PublishChannel{kProofAlertEvent, PublishCadence{5s, 0s, std::nullopt, false}, {}},
                PublishChannel{kHostContractEvent, PublishCadence{60s, 5s, std::nullopt, false}, {}}} {}

runtime::Task<std::vector<PublishEntry>> StatusPublisher::build(Channel which, const PublisherSources& sources) {
  switch (which) {
    case Channel::Status: {
      json view = co_await sources.status();
      std::vector<PublishEntry> entries;
      entries.push_back(PublishEntry{"status", view, std::move(view)});
      co_return entries;
    }
    case Channel::Wallet: {
      auto view = co_await sources.wallet();
      std::vector<PublishEntry> entries;
      if (view) entries.push_back(PublishEntry{"wallet", *view, std::move(*view)});
      co_return entries;
    }
    case Channel::OrderProgress: co_return order_progress_entries(co_await sources.order_progress());
    case Channel::ProofAlerts: co_return alert_entries(co_await sources.alerts());
    case Channel::HostContracts: co_return host_contract_entries(co_await sources.host_contracts());
  }
  co_return std::vector<PublishEntry>{};
}

namespace {

bool is_abort(const std::exception& error) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
  return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

}  // namespace

runtime::Task<void> StatusPublisher::pass(const PublisherSources& sources, EventSink& sink, Instant now) {
  // Both counters are read and stored before any view is built, so a change that lands during a
  // build shows as a new move on the next pass.
  const std::uint64_t chain_changes = sources.chain_changes();
  const std::uint64_t command_changes = sources.command_changes();
  const bool changed = chain_changes != last_chain_changes_ || command_changes != last_command_changes_;
  last_chain_changes_ = chain_changes;
  last_command_changes_ = command_changes;

  for (std::size_t index = 0; index < channels_.size(); ++index) {
    auto& channel = channels_[index];
    // The cadence restarts here, before the build, so a view that fails waits for its next
    // interval or a newly signalled change before it is tried again.
    if (!channel.cadence.should_publish(changed, now)) continue;
    std::vector<PublishEntry> entries;
    try {
      entries = co_await build(static_cast<Channel>(index), sources);
    } catch (const std::exception& error) {
      // A view that cannot be built sends nothing this time; the map keeps what was sent. A stop
      // of the task is no failed view and goes on up.
      if (is_abort(error)) throw;
      continue;
    }
    std::vector<json> cleared;
    if (static_cast<Channel>(index) == Channel::ProofAlerts) cleared = cleared_entries(channel.last_sent, entries);
    auto payloads = changed_entries(channel.last_sent, std::move(entries));
    // The map is already filled at this point. A channel whose build failed on the first pass
    // still has an empty map, so its first later success sends everything it built.
    if (first_pass_) continue;
    for (const auto& payload : cleared) sink.emit(channel.event, payload);
    for (const auto& payload : payloads) sink.emit(channel.event, payload);
  }
  first_pass_ = false;
}

runtime::Task<void> run_status_publisher(PublisherSources sources, std::shared_ptr<EventSink> sink,
                                         runtime::CancelToken token, std::shared_ptr<const runtime::Clock> clock,
                                         bool development_chain) {
  // Lives in the coroutine frame beside sources and sink, which are taken by value, so the
  // references handed to pass stay valid while it is suspended and the last-sent maps carry over
  // between passes.
  StatusPublisher publisher(development_chain);
  for (;;) {
    // Raced against the token: a view reading the chain endpoint (silent, or its name never
    // answered) would otherwise hold the node's stop for the view's whole time-out. The pass only
    // reads and emits, so one abandoned where it waits leaves nothing half written.
    if (!co_await runtime::pass_or_cancelled(token, publisher.pass(sources, *sink, clock->monotonic()))) co_return;
    const auto outcome = co_await runtime::sleep_or_cancelled(*clock, token, 1s);
    if (outcome == runtime::SleepOutcome::Cancelled) co_return;
  }
}

}  // namespace vortan::api::events
