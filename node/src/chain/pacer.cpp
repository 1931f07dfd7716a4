/*
 * Lets requests go one look at a time: `turn` takes a ticket, asks `may_go` under `mutex_`, and
 * otherwise sleeps without the lock and looks again, since nothing wakes a waiter early. What
 * callers report through `refused` and `answered` moves `hold_until_`, `back_off_` and
 * `interval_`, which the next look reads. The window's budget is derived from `interval_`, so a
 * slower pace also means a smaller window. A zero `interval_` means unpaced and switches off the
 * window and the queue order, but not a hold.
 */
#include "chain/pacer.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/error.hpp"
#include "base/sentences.hpp"

namespace vortan::chain {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The pace a first refusal sets on an endpoint that was unpaced.
constexpr Pacer::Interval kFirstSlowInterval{50'000};
// The longest hold of a refusal without a Retry-After: an endpoint that does not say when to come
// back has most often forgotten a refusal within a few seconds.
constexpr milliseconds kMaxBackOff{4000};
// A waiter that is not next looks again after this long at the soonest.
constexpr milliseconds kGiveWayLook{10};

// 30 requests per second give 33,333 µs. The rate is capped at 1,000,000 because a larger one
// would divide down to 0, which means unpaced.
Pacer::Interval interval_of(std::uint64_t requests_per_s) {
  if (requests_per_s == 0) return Pacer::Interval{0};
  return Pacer::Interval{1'000'000 / std::min<std::uint64_t>(requests_per_s, 1'000'000)};
}

// Whole milliseconds, rounded up: a sleep that ends early would only look again.
milliseconds rounded_up(std::chrono::steady_clock::duration wait) {
  auto whole = duration_cast<milliseconds>(wait);
  if (whole < wait) whole += milliseconds{1};
  return std::max(whole, milliseconds{1});
}

}  // namespace

// A request between its first look and its turn (or its cancellation): its place in its queue.
struct Pacer::Waiter {
  Pacer* pacer = nullptr;
  std::set<std::uint64_t>* queue = nullptr;
  std::uint64_t ticket = 0;

  // Gives up the place when a sleep is cancelled, so that a dead ticket does not block the head of
  // its queue. It takes the mutex, so it must not run while the lock is held; a null `queue` means
  // there is no place to give up.
  ~Waiter() {
    if (queue == nullptr) return;
    std::lock_guard lock(pacer->mutex_);
    queue->erase(ticket);
  }
};

Pacer::Pacer(std::uint64_t requests_per_s, std::shared_ptr<const runtime::Clock> clock)
    : clock_(std::move(clock)), configured_(interval_of(requests_per_s)), interval_(configured_) {}

std::shared_ptr<Pacer> Pacer::of_endpoint(const std::string& endpoint, std::optional<std::uint64_t> requests_per_s,
                                          std::optional<bool> counts_calls) {
  static const auto clock = std::make_shared<const runtime::SystemClock>();
  static std::mutex registry_mutex;  // guards `registry`
  static std::map<std::string, std::weak_ptr<Pacer>> registry;
  std::lock_guard lock(registry_mutex);
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  // An existing pacer keeps its learned pace and hold; a call without a rate leaves its configured
  // rate alone too.
  auto& slot = registry[endpoint];
  auto pacer = slot.lock();
  if (!pacer) {
    pacer = std::make_shared<Pacer>(requests_per_s.value_or(0), clock);
    slot = pacer;
  } else if (requests_per_s) {
    pacer->configure(*requests_per_s);
  }
  if (counts_calls) pacer->count_calls(*counts_calls);
  return pacer;
}

std::optional<std::uint64_t> Pacer::budget_locked() const {
  if (interval_ <= Interval{0}) return std::nullopt;
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(Interval{std::chrono::seconds(1)} / interval_));
}

void Pacer::forget_before(TimePoint now) {
  // An entry stops counting at exactly `at + kRateWindow`, the instant `window_room_at` returns,
  // so a waiter that wakes then finds the room.
  while (!sent_.empty() && sent_.front().at + kRateWindow <= now) {
    sent_units_ -= sent_.front().units;
    sent_.pop_front();
  }
}

Pacer::TimePoint Pacer::window_room_at(std::uint64_t units) const {
  const auto budget = budget_locked();
  if (!budget) return TimePoint{};
  const auto needed = std::min(units, *budget);
  auto left = sent_units_;
  // Drops entries oldest first until the request fits. With a budget of 20, 20 single units sent
  // and 3 needed, the third entry's expiry is the answer. After a slowdown the window may hold
  // more than the new budget, and more entries have to go first.
  for (const auto& sent : sent_) {
    if (left + needed <= *budget) break;
    left -= sent.units;
    if (left + needed <= *budget) return sent.at + kRateWindow;
  }
  return TimePoint{};
}

// With a divisor of 4, three duty units since the last read make the next turn a read's; one duty
// of many units does so at once.
bool Pacer::reads_owed() const {
  return !waiting_reads_.empty() && duty_units_since_read_ + 1 >= kReadShareDivisor;
}

bool Pacer::may_go(RequestPriority priority, std::uint64_t ticket, std::uint64_t units, TimePoint now) const {
  if (now < hold_until_ || now < next_free_) return false;
  const auto budget = budget_locked();
  if (!budget) return true;  // unpaced: nothing to share or to keep in order
  const bool duty = priority == RequestPriority::Duty;
  const auto& queue = duty ? waiting_duties_ : waiting_reads_;
  if (queue.empty() || *queue.begin() != ticket) return false;
  if (sent_units_ + std::min(units, *budget) > *budget) return false;
  // When both kinds wait, just one of them is eligible. An owed read that lacks window room still
  // keeps duties back, or they would go on taking the room it needs.
  return duty ? !reads_owed() : waiting_duties_.empty() || reads_owed();
}

runtime::Task<void> Pacer::turn(RequestPriority priority, std::uint64_t units) {
  units = std::max<std::uint64_t>(units, 1);
  Waiter waiter;
  for (;;) {
    milliseconds wait{0};
    {
      std::lock_guard lock(mutex_);
      const auto now = clock_->monotonic();
      forget_before(now);
      if (waiter.queue == nullptr) {
        const bool duty = priority == RequestPriority::Duty;
        auto& queue = duty ? waiting_duties_ : waiting_reads_;
        if (queue.size() >= (duty ? kMaxWaitingDuties : kMaxWaitingReads)) {
          throw NodeError::chain(std::string(sentence::kTooManyWaitingAtEndpoint),
                                 ChainFailure{.reason = ChainFailure::Reason::Unreachable});
        }
        // The ticket is taken once and kept through all later looks, so sleeping does not cost a
        // waiter its place.
        waiter.pacer = this;
        waiter.ticket = next_ticket_++;
        queue.insert(waiter.ticket);
        waiter.queue = &queue;
      }
      if (may_go(priority, waiter.ticket, units, now)) {
        const auto budget = budget_locked();
        // Capped as in `may_go`: a request larger than the budget could otherwise never fit. At 30
        // per second, 5 units push `next_free_` out by 166,665 µs.
        const auto counted = budget ? std::min(units, *budget) : units;
        // Time left unused is not saved up: a quiet minute does not buy a burst after it.
        next_free_ = now + interval_ * static_cast<std::int64_t>(counted);
        if (budget) {
          sent_.push_back(Sent{now, counted});
          sent_units_ += counted;
        }
        if (priority == RequestPriority::Duty) {
          duty_units_since_read_ += counted;
        } else {
          duty_units_since_read_ = 0;
        }
        waiter.queue->erase(waiter.ticket);
        waiter.queue = nullptr;
        co_return;
      }
      const auto earliest = std::max(next_free_, hold_until_);
      const auto room_at = window_room_at(units);
      if (earliest > now) {
        wait = rounded_up(earliest - now);
      } else if (room_at > now) {
        wait = rounded_up(room_at - now);
      } else {
        // Only another waiter's turn is in the way, and its end is not known, so this one polls:
        // every 34 ms at 30 per second.
        wait = std::max(kGiveWayLook, rounded_up(interval_));
      }
    }
    co_await clock_->sleep(wait);
  }
}

milliseconds Pacer::refused(std::optional<milliseconds> retry_after) {
  std::lock_guard lock(mutex_);
  const auto now = clock_->monotonic();
  reached_locked(EndpointReach::Refusing);
  // Read before the hold is extended. Further refusals within a hold may lengthen it, but do not
  // slow the pace again.
  const bool in_hold = hold_until_ > now;
  const milliseconds hold = std::min<milliseconds>(retry_after.value_or(back_off_), kMaxRateHold);
  hold_until_ = std::max(hold_until_, now + hold);
  if (in_hold) return rounded_up(hold_until_ - now);
  back_off_ = std::min<milliseconds>(back_off_ * 2, kMaxBackOff);
  // 30 per second goes from 33,333 to 66,666 µs; an unpaced endpoint, or one at 100 per second,
  // goes straight to 50,000 µs.
  interval_ = std::clamp<Interval>(interval_ * 2, std::max(kFirstSlowInterval, configured_),
                                   std::max<Interval>(kSlowestInterval, configured_));
  return rounded_up(hold_until_ - now);
}

void Pacer::unanswered() {
  std::lock_guard lock(mutex_);
  reached_locked(EndpointReach::Silent);
}

EndpointState Pacer::endpoint_state() const {
  std::lock_guard lock(mutex_);
  return endpoint_state_;
}

void Pacer::reached_locked(EndpointReach reach) {
  if (endpoint_state_.reach == reach) return;
  endpoint_state_ = EndpointState{reach, clock_->monotonic()};
}

void Pacer::answered() {
  std::lock_guard lock(mutex_);
  reached_locked(EndpointReach::Answering);
  back_off_ = milliseconds{1000};
  if (interval_ <= configured_) return;
  // From 66,666 µs back to 33,333 takes three answers: 49,999, 41,666, then the configured value.
  // A hold still running is not shortened.
  const auto excess = (interval_ - configured_) / 2;
  // The last eighth is not worth an answer each.
  interval_ = excess * 8 <= configured_ ? configured_ : configured_ + excess;
}

void Pacer::configure(std::uint64_t requests_per_s) {
  std::lock_guard lock(mutex_);
  const auto before = configured_;
  configured_ = interval_of(requests_per_s);
  // An unslowed pace follows the new rate; a slowed one changes only if it would be faster than
  // the new rate allows.
  if (interval_ == before || interval_ < configured_) interval_ = configured_;
}

void Pacer::count_calls(bool counts_calls) {
  std::lock_guard lock(mutex_);
  counts_calls_ = counts_calls;
}

bool Pacer::counts_calls() const {
  std::lock_guard lock(mutex_);
  return counts_calls_;
}

Pacer::Interval Pacer::interval() const {
  std::lock_guard lock(mutex_);
  return interval_;
}

std::optional<std::uint64_t> Pacer::window_budget() const {
  std::lock_guard lock(mutex_);
  return budget_locked();
}

std::optional<milliseconds> retry_after_delay(std::string_view header) {
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  // Nine digits at most fit 32 bits; the product below needs 64.
  if (header.empty() || header.size() > 9) return std::nullopt;
  std::uint32_t seconds = 0;
  const auto [end, error] = std::from_chars(header.data(), header.data() + header.size(), seconds);
  // Refuses trailing text, so "1.5" gives none rather than 1 second.
  if (error != std::errc() || end != header.data() + header.size()) return std::nullopt;
  return milliseconds{std::uint64_t{seconds} * 1000};
}

}  // namespace vortan::chain
