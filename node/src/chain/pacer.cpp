#include "chain/pacer.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace vortan::chain {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The pace a first refusal sets on an endpoint that was unpaced.
constexpr Pacer::Interval kFirstSlowInterval{50'000};
// The longest hold of a refusal without a Retry-After: an endpoint that does not say when to come
// back has most often forgotten a refusal within a few seconds.
constexpr milliseconds kMaxBackOff{4000};
// A read that gives way to a waiting duty looks again after this long at the latest.
constexpr milliseconds kGiveWayLook{10};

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

Pacer::Pacer(std::uint64_t requests_per_s, std::shared_ptr<const runtime::Clock> clock)
    : clock_(std::move(clock)), configured_(interval_of(requests_per_s)), interval_(configured_) {}

std::shared_ptr<Pacer> Pacer::of_endpoint(const std::string& endpoint, std::optional<std::uint64_t> requests_per_s) {
  static const auto clock = std::make_shared<const runtime::SystemClock>();
  static std::mutex registry_mutex;  // guards `registry`
  static std::map<std::string, std::weak_ptr<Pacer>> registry;
  std::lock_guard lock(registry_mutex);
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = registry[endpoint];
  auto pacer = slot.lock();
  if (!pacer) {
    pacer = std::make_shared<Pacer>(requests_per_s.value_or(0), clock);
    slot = pacer;
  } else if (requests_per_s) {
    pacer->configure(*requests_per_s);
  }
  return pacer;
}

runtime::Task<void> Pacer::turn(RequestPriority priority) {
  // A duty counts as waiting from its first look until it goes or is cancelled, so that reads
  // give way to it meanwhile.
  struct WaitingDuty {
    Pacer* pacer = nullptr;
    ~WaitingDuty() {
      if (pacer == nullptr) return;
      std::lock_guard lock(pacer->mutex_);
      --pacer->waiting_duties_;
    }
  } waiting;
  for (;;) {
    milliseconds wait{0};
    {
      std::lock_guard lock(mutex_);
      const auto now = clock_->monotonic();
      const auto earliest = std::max(next_free_, hold_until_);
      const bool gives_way = priority == RequestPriority::Deferrable && waiting_duties_ > 0;
      if (earliest <= now && !gives_way) {
        // Time left unused is not saved up: a quiet minute does not buy a burst after it.
        next_free_ = now + interval_;
        if (waiting.pacer != nullptr) {
          --waiting_duties_;
          waiting.pacer = nullptr;
        }
        co_return;
      }
      if (priority == RequestPriority::Duty && waiting.pacer == nullptr) {
        ++waiting_duties_;
        waiting.pacer = this;
      }
      wait = earliest > now ? rounded_up(earliest - now) : kGiveWayLook;
      if (gives_way) wait = std::min(wait, std::max(kGiveWayLook, rounded_up(interval_)));
    }
    co_await clock_->sleep(wait);
  }
}

milliseconds Pacer::refused(std::optional<milliseconds> retry_after) {
  std::lock_guard lock(mutex_);
  const auto now = clock_->monotonic();
  const bool in_hold = hold_until_ > now;
  const milliseconds hold = std::min<milliseconds>(retry_after.value_or(back_off_), kMaxRateHold);
  hold_until_ = std::max(hold_until_, now + hold);
  if (in_hold) return rounded_up(hold_until_ - now);
  back_off_ = std::min<milliseconds>(back_off_ * 2, kMaxBackOff);
  interval_ = std::clamp<Interval>(interval_ * 2, std::max(kFirstSlowInterval, configured_), kSlowestInterval);
  return rounded_up(hold_until_ - now);
}

void Pacer::answered() {
  std::lock_guard lock(mutex_);
  back_off_ = milliseconds{1000};
  if (interval_ <= configured_) return;
  const auto excess = interval_ - configured_;
  interval_ = excess < Interval{16} ? configured_ : configured_ + excess * 15 / 16;
}

void Pacer::configure(std::uint64_t requests_per_s) {
  std::lock_guard lock(mutex_);
  const auto before = configured_;
  configured_ = interval_of(requests_per_s);
  if (interval_ == before || interval_ < configured_) interval_ = configured_;
}

Pacer::Interval Pacer::interval() const {
  std::lock_guard lock(mutex_);
  return interval_;
}

std::optional<milliseconds> retry_after_delay(std::string_view header) {
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  if (header.empty() || header.size() > 9) return std::nullopt;
  std::uint32_t seconds = 0;
  const auto [end, error] = std::from_chars(header.data(), header.data() + header.size(), seconds);
  if (error != std::errc() || end != header.data() + header.size()) return std::nullopt;
  return milliseconds{std::uint64_t{seconds} * 1000};
}

}  // namespace vortan::chain
