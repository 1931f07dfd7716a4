// Shard sending on the order service: for every placed order whose staging folder is still there,
// the deliveries already made are followed up against the mirrored slots, providers are chosen
// for the open slots among the offers that match automatically, and each slot's shard is sent to
// its provider with a deadline, every attempt recorded in `shard_assignments`.
#include "features/orders/matching.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/task_set.hpp"
#include "base/text.hpp"
#include "base/units.hpp"
#include "features/orders/service.hpp"
#include "net/pace.hpp"
#include "store/db/settings.hpp"
#include "vortan/core/arithmetic.hpp"

namespace vortan::features::orders {
namespace {

constexpr logging::Logger kMatchingLog("vortan_node::features::orders::service");
constexpr std::int64_t kRetryDelaySecs = 60;
constexpr std::int64_t kMaxRetryDelaySecs = 3600;
constexpr std::int64_t kMaxSendAttempts = 6;
constexpr std::int64_t kPassingFirstPauseSecs = 10;
// A provider that recovers is asked again within five minutes, which an order that runs for weeks
// hardly feels, while one whose chain stays busy for hours costs its owner a refused put twelve
// times an hour. A longer bound would leave a recovered provider idle and its slot open for longer.
constexpr std::int64_t kPassingMostPauseSecs = 300;
constexpr std::int64_t kSlotOpen = 0;
constexpr std::int64_t kSlotMatched = 1;

std::uint64_t at_least_zero(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

std::int64_t add_secs(std::int64_t at, std::uint64_t secs) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  return secs > static_cast<std::uint64_t>(max - at) ? max : at + static_cast<std::int64_t>(secs);
}

// Built outside any co_await: GCC 12 mishandles an aggregate's temporaries inside one.
repo::ShardAssignment assignment_row(std::int64_t order_id, std::uint32_t slot, const std::string& provider,
                                     std::string state, std::int64_t sent_at, std::int64_t deadline,
                                     std::int64_t attempts) {
  repo::ShardAssignment row;
  row.order_id = order_id;
  row.slot = slot;
  row.provider = provider;
  row.state = std::move(state);
  row.sent_at = sent_at;
  row.deadline = deadline;
  row.attempts = attempts;
  return row;
}

// The row of a send that came to nothing (no answer in time, or none at all), its
// `attempts`-th: tried again after a pause that doubles with each failure, until the last allowed
// one leaves the provider out of the order in `final_state`.
repo::ShardAssignment failed_send_row(std::int64_t order_id, std::uint32_t slot, const std::string& provider,
                                      std::string final_state, std::int64_t at, std::int64_t attempts) {
  if (attempts >= kMaxSendAttempts) return assignment_row(order_id, slot, provider, std::move(final_state), at, at, attempts);
  const int doublings = static_cast<int>(std::clamp<std::int64_t>(attempts - 1, 0, 16));
  const std::int64_t pause = std::min<std::int64_t>(kRetryDelaySecs << doublings, kMaxRetryDelaySecs);
  return assignment_row(order_id, slot, provider, "retry", at, add_secs(at, static_cast<std::uint64_t>(pause)), attempts);
}

// Whether the mirror shows `slot` matched by `provider` (lower-cased, as both keep it).
bool matched_by(const std::vector<chain_sync::ChainSlot>& slots, std::int64_t slot, const std::string& provider) {
  return std::any_of(slots.begin(), slots.end(), [&](const chain_sync::ChainSlot& s) {
    return s.slot == slot && s.status == kSlotMatched && s.provider == provider;
  });
}

// A provider answers CONFLICT while it still receives, or already holds, a shard of the order: one
// it took from a send the owner had given up on, or a stranger's put of the order, which no put
// proves not to be the owner's. The first settles on chain, and the mirror tells which slot it
// took; the second ends. So it is tried again later rather than refused for good, and since the
// refusal may be another party's doing, it never counts towards leaving the provider out. But the
// same code tells a provider out of space or whose offer the order no longer fits, which no wait
// mends: each refusal in a row doubles the pause before it is asked again (see busy_pause), and
// meanwhile its slot goes to another provider.
bool is_busy_code(const std::optional<std::string>& err) { return err && *err == "CONFLICT"; }

// Answers that say nothing of the provider's conduct, each of which passes by itself: its chain
// endpoint busy (CHAIN), its mirror not yet showing an order placed a moment ago (NOT_READY), its
// wallet locked (LOCKED), its own network (NETWORK). An honest provider's endpoint can refuse for an
// hour and more, so they never count towards leaving it out of the order, whatever the shard's size.
// Before the shard it is asked again soon at first (see passing_pause). Given after the provider
// acknowledged the whole shard, the answer tells that it holds the shard and matches it when its
// chain lets it: it is asked again no sooner than after a refusal as busy (see busy_pause), which
// bounds what a provider that drops the shard each time costs the owner to a shard an hour.
bool is_passing_code(const std::optional<std::string>& err) {
  return err && (*err == "CHAIN" || *err == "LOCKED" || *err == "NETWORK" || *err == "NOT_READY");
}

bool is_retry_code(const std::optional<std::string>& err) { return is_busy_code(err) || is_passing_code(err); }

// The pause before a provider that answered CONFLICT is asked again: the first pause, then twice the
// one it waited before (its longest "retry" row of the order when the pass began), up to the most.
std::int64_t busy_pause(std::optional<std::int64_t> waited_before) {
  if (!waited_before || *waited_before < kRetryDelaySecs) return kRetryDelaySecs;
  return std::min(*waited_before, kMaxRetryDelaySecs / 2) * 2;
}

// The pause before a provider that gave a passing answer is asked again, grown the same way from a
// first pause of seconds: an order placed a moment ago is in the provider's mirror a block or two
// later, so the first ask again comes within the matching loop's next passes.
std::int64_t passing_pause(std::optional<std::int64_t> waited_before) {
  if (!waited_before || *waited_before < kPassingFirstPauseSecs) return kPassingFirstPauseSecs;
  return std::min(*waited_before, kPassingMostPauseSecs / 2) * 2;
}

// What one send came to: the provider's answer, or the sending side's failure, and when it ended.
struct SendResult {
  std::optional<net::wire::Response> response;
  std::string error;
  std::int64_t ended_at = 0;
  std::uint64_t rate = 0;  // bytes a second from the first byte to the last; 0 when not measured
  bool took_shard = false;  // the answer came after the provider acknowledged every byte
};

using Instant = std::chrono::steady_clock::time_point;

// Follows a send while it runs: its bytes must keep the pace, and once the last one is out the
// provider's answer (it builds the shard's tree and matches the slot before it answers) has its
// own time, sized from the shard. Returns only when the send is to be cut, with the reason.
runtime::Task<std::string> watch_send(const runtime::Clock& clock, SendProgress& progress, std::uint64_t len,
                                      SendLimits limits, std::optional<Instant>& last_byte) {
  net::TransferPace pace(clock, len, limits.pace);
  std::uint64_t counted = 0;
  while (!progress.finished.load(std::memory_order_acquire)) {
    co_await runtime::race(progress.finished_signal.wait(), clock.sleep(pace.next_wait()));
    const std::uint64_t sent = progress.sent.load(std::memory_order_relaxed);
    pace.moved(sent - counted);
    counted = sent;
    if (progress.finished.load(std::memory_order_acquire)) break;
    switch (pace.judge()) {
      case net::TransferPace::Verdict::Keeping: break;
      case net::TransferPace::Verdict::PastDeadline: co_return "The provider took too long to take the shard.";
      case net::TransferPace::Verdict::Stalled:
      case net::TransferPace::Verdict::TooSlow: co_return "The provider took the shard too slowly.";
    }
  }
  last_byte = clock.monotonic();
  co_await clock.sleep(limits.answer);
  co_return "The provider did not answer in time after it took the shard.";
}

runtime::Task<SendResult> send_paced(const ShardSender& sender, const runtime::Clock& clock, SlotChoice choice,
                                     std::uint64_t order, std::filesystem::path path, std::uint64_t len,
                                     SendLimits limits, bool asked_before) {
  SendResult result;
  try {
    SendProgress progress;
    progress.asked_before = asked_before;
    const Instant started = clock.monotonic();
    std::optional<Instant> last_byte;
    auto outcome = co_await runtime::race(
        sender.send_shard(choice.endpoint, order, choice.slot, std::move(path), len, progress),
        watch_send(clock, progress, len, limits, last_byte));
    if (outcome.index() == 1) {
      result.error = std::move(std::get<1>(outcome));
    } else {
      result.response = std::move(std::get<0>(outcome));
      result.took_shard = progress.finished.load(std::memory_order_acquire);
      const auto micros = last_byte ? std::chrono::duration_cast<std::chrono::microseconds>(*last_byte - started).count() : 0;
      if (len >= kRateSampleBytes && micros > 0) {
        result.rate = static_cast<std::uint64_t>(static_cast<double>(len) * 1e6 / static_cast<double>(micros));
      }
    }
  } catch (const NodeError& error) {
    result.error = error.display();
  }
  constexpr auto latest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  result.ended_at = static_cast<std::int64_t>(std::min(clock.now(), latest));
  co_return result;
}

// The median rate of the pass's measured sends becomes the one the quote tells. Losing it costs
// only the quote's hint, so a failure to store it is logged and the pass goes on.
runtime::Task<void> keep_send_rate(const db::Pool& pool, const std::vector<SendResult>& results) {
  std::vector<std::uint64_t> rates;
  for (const auto& result : results) {
    if (result.rate > 0) rates.push_back(result.rate);
  }
  if (rates.empty()) co_return;
  const auto middle = rates.begin() + static_cast<std::ptrdiff_t>((rates.size() - 1) / 2);
  std::nth_element(rates.begin(), middle, rates.end());
  try {
    co_await db::kv_set(pool, std::string(kSendRateKey), std::to_string(*middle));
  } catch (const NodeError& error) {
    kMatchingLog.warn("không lưu được tốc độ gửi mảnh", {{"error", error.display()}});
  }
}

}  // namespace

SendLimits send_limits(std::uint64_t shard_bytes, std::uint64_t window_secs) {
  SendLimits limits;
  limits.pace = net::PaceLimits{kSendRateWindow, kSendRateFloor,
                                std::chrono::seconds(std::min<std::uint64_t>(window_secs, 1ULL << 32)), kSendAverageRate};
  limits.answer = kAnswerBase + std::chrono::seconds(shard_bytes / kAnswerHashRate);
  return limits;
}

std::vector<SlotChoice> choose_providers(const std::vector<chain_sync::ChainOffer>& offers,
                                         const std::vector<std::uint32_t>& open_slots,
                                         const std::set<std::string>& excluded, u128 order_price,
                                         std::uint64_t min_capacity, std::uint64_t min_duration) {
  std::vector<chain_sync::ChainOffer> candidates;
  for (const auto& offer : offers) {
    if (offer.active && offer.auto_match && at_least_zero(offer.capacity_bytes) >= min_capacity &&
        at_least_zero(offer.max_duration) >= min_duration) {
      candidates.push_back(offer);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    const u128 price_a = units::parse_u128(a.price).value_or(0);
    const u128 price_b = units::parse_u128(b.price).value_or(0);
    if (price_a != price_b) return price_a < price_b;
    return a.posted_at < b.posted_at;
  });
  std::vector<SlotChoice> choices;
  auto slot = open_slots.begin();
  for (const auto& offer : candidates) {
    if (slot == open_slots.end()) break;
    std::string provider = text::to_lower(offer.provider);
    if (excluded.contains(provider)) continue;
    const u128 asked = units::parse_u128(offer.price).value_or(std::numeric_limits<u128>::max());
    const std::uint32_t tolerance =
        offer.tolerance_bps >= 0 && offer.tolerance_bps <= std::numeric_limits<std::uint32_t>::max()
            ? static_cast<std::uint32_t>(offer.tolerance_bps)
            : 0;
    if (!core::at_least_bps_below(order_price, asked, tolerance)) continue;
    choices.push_back(SlotChoice{*slot, std::move(provider), offer.endpoint});
    ++slot;
  }
  return choices;
}

ShardMatching::ShardMatching(const OrderService& service, const OrderServicePorts& ports)
    : service_(service),
      pool_(ports.pool),
      chain_sync_(ports.chain_sync),
      chain_(ports.chain),
      clock_(ports.clock),
      shards_(ports.shards) {}

runtime::Task<void> ShardMatching::resume_sends() { co_await repo::resume_sends(pool_, service_.now()); }

runtime::Task<void> ShardMatching::send_shards() {
  for (const auto& listed : co_await repo::list_local_files(pool_)) {
    if (!listed.staging_dir) continue;
    const auto file = co_await repo::get_local_file(pool_, listed.order_id);
    if (!file || !file->staging_dir) continue;
    co_await send_order_shards(*file);
  }
}

runtime::Task<void> ShardMatching::send_order_shards(const repo::LocalFile& file) {
  const std::uint64_t order_id = at_least_zero(file.order_id);
  const auto order = co_await chain_sync_->get_order(order_id);
  if (!order) co_return;
  const auto slots = co_await chain_sync_->list_slots(order_id);
  if (slots.empty()) co_return;

  const std::int64_t pass_time = service_.now();
  std::set<std::string> excluded;
  try {
    excluded.insert(text::to_lower(co_await chain_->owner_address()));
  } catch (const NodeError&) {
    // Without a wallet there is no own offer to keep out.
  }
  for (const auto& slot : slots) {
    if (slot.provider) excluded.insert(text::to_lower(*slot.provider));
  }
  std::set<std::int64_t> in_flight;
  // The failed sends of each provider to this order, over all its slots: what bounds its retries.
  std::map<std::string, std::int64_t> failures;
  // The longest pause each provider was last given before being asked again for this order.
  std::map<std::string, std::int64_t> paused;
  for (const auto& assignment : co_await repo::list_assignments(pool_, file.order_id)) {
    const std::string provider = text::to_lower(assignment.provider);
    failures[provider] = std::max(failures[provider], assignment.attempts);
    if (assignment.state == "retry") paused[provider] = std::max(paused[provider], assignment.deadline - assignment.sent_at);
    // The chain has the last word: a provider that holds the slot matched it, whatever its silence
    // or a passing refusal made of the row. A refusal for good stays: that provider took the slot
    // without the shard it refused, which the files list points out.
    if (assignment.state != "rejected" && matched_by(slots, assignment.slot, assignment.provider)) {
      excluded.insert(provider);
      if (assignment.state != "matched") {
        co_await repo::set_assignment_state(pool_, file.order_id, assignment.slot, assignment.provider, "matched");
      }
      continue;
    }
    if (assignment.state == "retry" && pass_time >= assignment.deadline) continue;
    if (assignment.state != "sent" && assignment.state != "sending") {
      excluded.insert(provider);
      continue;
    }
    if (pass_time >= assignment.deadline) {
      // Taken and never matched, or never answered: another try later, while the slot is open.
      const std::int64_t attempts = failures[provider] + 1;
      failures[provider] = attempts;
      auto row = failed_send_row(file.order_id, static_cast<std::uint32_t>(assignment.slot), assignment.provider,
                                 "expired", pass_time, attempts);
      if (row.state != "retry" || row.deadline > pass_time) excluded.insert(provider);
      co_await repo::upsert_assignment(pool_, std::move(row));
    } else {
      excluded.insert(provider);
      in_flight.insert(assignment.slot);
    }
  }

  bool any_open = false;
  std::vector<std::uint32_t> open_slots;
  for (const auto& slot : slots) {
    if (slot.status != kSlotOpen) continue;
    any_open = true;
    if (!in_flight.contains(slot.slot) && slot.slot >= 0 && slot.slot <= std::numeric_limits<std::uint32_t>::max()) {
      open_slots.push_back(static_cast<std::uint32_t>(slot.slot));
    }
  }
  if (!any_open) {
    const std::filesystem::path folder = *file.staging_dir;
    try {
      auto removal = [folder] { return remove_folder(folder); };
      co_await runtime::run_blocking(std::move(removal));
    } catch (const boost::system::system_error& error) {
      if (error.code() == boost::asio::error::operation_aborted) throw;
    }
    co_await repo::clear_staging_dir(pool_, file.order_id);
    co_return;
  }
  if (open_slots.empty()) co_return;

  const auto offers = co_await chain_sync_->list_active_offers();
  const u128 order_price = units::parse_u128(order->price).value_or(0);
  const auto choices = choose_providers(offers, open_slots, excluded, order_price, at_least_zero(order->shard_bytes),
                                        at_least_zero(order->duration));
  const std::uint64_t period_len = co_await chain_->period_len();
  const std::uint64_t deadline_secs =
      core::send_deadline_secs(std::max<std::uint64_t>(at_least_zero(order->step), 1), period_len);
  const std::int64_t deadline = add_secs(pass_time, deadline_secs);
  // A provider asked for this order before may hold the shard from then: its refusal may come
  // before the shard's bytes need to.
  std::set<std::string> asked_before;
  for (const auto& [provider, attempts] : failures) asked_before.insert(provider);
  for (const auto& choice : choices) {
    auto row = assignment_row(file.order_id, choice.slot, choice.provider, "sending", pass_time, deadline,
                              failures[choice.provider]);
    co_await repo::upsert_assignment(pool_, std::move(row));
  }

  // Every send of the order at once, each judged by its own pace, so that a provider that stops
  // reading or answering holds up neither the other slots nor the next pass for long, while one
  // that takes a large shard at a healthy rate is left to finish.
  const auto executor = co_await boost::asio::this_coro::executor;
  const std::uint64_t len = at_least_zero(order->shard_bytes);
  const SendLimits limits = send_limits(len, deadline_secs);
  std::vector<runtime::JoinHandle<SendResult>> sends;
  for (const auto& choice : choices) {
    auto path = std::filesystem::path(*file.staging_dir) / (std::to_string(choice.slot) + ".shard");
    const bool asked = asked_before.contains(choice.provider);
    sends.push_back(runtime::spawn_job(
        executor, send_paced(*shards_, *clock_, choice, order_id, std::move(path), len, limits, asked)));
  }
  std::vector<SendResult> results;
  for (auto& send : sends) results.push_back(co_await send.join());
  co_await keep_send_rate(pool_, results);
  // A provider answers only after its match, and one cut off may have matched all the same: what
  // the mirror already shows decides before the answer does.
  std::vector<chain_sync::ChainSlot> settled;
  const auto unanswered = [](const SendResult& r) { return !r.response || !r.response->ok; };
  if (std::any_of(results.begin(), results.end(), unanswered)) {
    settled = co_await chain_sync_->list_slots(order_id);
  }

  for (std::size_t i = 0; i < choices.size(); ++i) {
    const auto& choice = choices[i];
    const auto& result = results[i];
    if (result.response && result.response->ok) {
      // The send may have outlasted the deadline set at its start: the mirror is given its window
      // from the answer on to show the match.
      auto row = assignment_row(file.order_id, choice.slot, choice.provider, "sent", pass_time,
                                std::max(deadline, add_secs(result.ended_at, deadline_secs)),
                                failures[choice.provider]);
      co_await repo::upsert_assignment(pool_, std::move(row));
      continue;
    }
    if (!result.response) {
      kMatchingLog.info("không gửi được mảnh", {{"order_id", order_id},
                                                {"slot", choice.slot},
                                                {"provider", choice.provider},
                                                {"error", result.error}});
    } else {
      kMatchingLog.info("provider từ chối mảnh", {{"order_id", order_id},
                                                  {"slot", choice.slot},
                                                  {"provider", choice.provider},
                                                  {"err", result.response->err.value_or("")}});
    }
    if (result.response && !is_retry_code(result.response->err)) {
      // A refusal of the shard itself: sending it again would be refused again.
      co_await repo::set_assignment_state(pool_, file.order_id, choice.slot, choice.provider, "rejected");
      continue;
    }
    if (matched_by(settled, choice.slot, choice.provider)) {
      co_await repo::set_assignment_state(pool_, file.order_id, choice.slot, choice.provider, "matched");
      continue;
    }
    // The pause runs from the send's end: a provider that was still busy with the shard when it was
    // cut gets the whole pause to finish before it is asked again. A provider that answered is asked
    // again after the pause its answer calls for, its count of failures as it was: what counts is a
    // send that came to no answer (see is_passing_code).
    std::optional<std::int64_t> waited_before;
    if (const auto found = paused.find(choice.provider); found != paused.end()) waited_before = found->second;
    std::optional<std::int64_t> pause;
    if (result.response && is_busy_code(result.response->err)) pause = busy_pause(waited_before);
    if (result.response && is_passing_code(result.response->err)) {
      pause = result.took_shard ? busy_pause(waited_before) : passing_pause(waited_before);
    }
    auto row = pause ? assignment_row(file.order_id, choice.slot, choice.provider, "retry", result.ended_at,
                                      add_secs(result.ended_at, static_cast<std::uint64_t>(*pause)),
                                      failures[choice.provider])
                     : failed_send_row(file.order_id, choice.slot, choice.provider, "expired", result.ended_at,
                                       failures[choice.provider] + 1);
    co_await repo::upsert_assignment(pool_, std::move(row));
  }
}

}  // namespace vortan::features::orders
