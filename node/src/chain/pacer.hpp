// The pace of the node's requests to one chain endpoint: hosted plans refuse what comes faster
// than their rate, and a refusal costs a duty its turn. One pacer per endpoint, shared by every
// client the node opens to it (`Pacer::of_endpoint`). A request waits for its turn and counts as
// many units as the endpoint's plan counts it (one per HTTP request, or one per call of a batch):
// no second of the clock holds more units than the rate, and turns are spaced by their units, so
// nothing bursts past the pace. A duty (a proof, a retrieval answer, a match) goes before a read
// that can wait (views, the mirror's sync), except for the reads' share of the pace, which duties
// cannot take, so the mirror is never starved. Waiters of each kind go in the order they came. A
// refusal for the rate holds every request until the endpoint's Retry-After and slows the pace,
// which comes back to the configured rate within a few answers. The waiters are bounded.
// Safe to use from any thread and any executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"

namespace vortan::chain {

// What a request is for: a duty due goes first; a read that can wait gives way to the duties
// waiting for their turn, beyond its share of the pace.
enum class RequestPriority { Duty, Deferrable };

// The longest an endpoint's Retry-After (or the back-off without one) holds the node's requests:
// an endpoint that names an hour would otherwise stop every duty for that hour.
inline constexpr std::chrono::seconds kMaxRateHold{30};
// The slowest pace a run of refusals brings a pacer to: slow enough to let a plan smaller than
// the configured rate forget its refusals, fast enough to come back within seconds.
inline constexpr std::chrono::milliseconds kSlowestInterval{1000};
// The span the rate is held to: a second, and a margin for the time between a turn and its
// request's arrival, so that a clock second at the endpoint never holds more than the rate.
inline constexpr std::chrono::milliseconds kRateWindow{1050};
// The reads' share of the pace: while reads wait, one turn in this many is theirs (after so many
// units of duties less one), however many duties wait too.
inline constexpr std::uint64_t kReadShareDivisor = 4;
// The waiters a pacer holds at most, duties and reads each: one more fails at once.
inline constexpr std::size_t kMaxWaitingDuties = 256;
inline constexpr std::size_t kMaxWaitingReads = 64;

// How the endpoint met the node's last request, as the answers tell it (the pacer sends nothing
// of its own to learn it): none yet, an answer, a refusal for the rate, or no answer at all (a
// time limit out, a connection refused).
enum class EndpointReach { Unknown, Answering, Refusing, Silent };
struct EndpointState {
  EndpointReach reach = EndpointReach::Unknown;
  // When the endpoint came to `reach` (the first of a run of the same), on the pacer's clock.
  std::chrono::steady_clock::time_point since{};
};

class Pacer {
 public:
  using Interval = std::chrono::microseconds;

  // `requests_per_s` 0: unpaced until the endpoint refuses a request for its rate.
  Pacer(std::uint64_t requests_per_s, std::shared_ptr<const runtime::Clock> clock);

  // The pacer that every client of `endpoint` (its whole URL) shares, made at the first call;
  // `requests_per_s` and `counts_calls`, when given, set its configured rate and what its plan
  // counts. Lives while a client holds it.
  static std::shared_ptr<Pacer> of_endpoint(const std::string& endpoint, std::optional<std::uint64_t> requests_per_s,
                                            std::optional<bool> counts_calls = std::nullopt);

  // Waits until a request of `priority` that counts `units` may go, and counts it as gone; a
  // request of more units than a window's budget counts as the whole budget. Cancellable (throws
  // operation_aborted). Throws NodeError::Chain (Unreachable, nothing sent) when as many requests
  // of its kind wait already as the pacer holds.
  runtime::Task<void> turn(RequestPriority priority, std::uint64_t units = 1);

  // The endpoint refused a request for its rate. Nothing goes before `retry_after` (at most
  // kMaxRateHold; without one a back-off of 1 s doubling with each refusal in a row, up to 4 s),
  // and the pace halves, once per hold however many requests in flight the same hold refuses.
  // Returns the hold set, from now.
  std::chrono::milliseconds refused(std::optional<std::chrono::milliseconds> retry_after);
  // The endpoint answered a request: the pace comes half the way back to the configured one.
  void answered();
  // The endpoint did not answer a request (out of time, or out of reach): only its state learns it.
  void unanswered();
  // How the endpoint met the last request that came back, and since when.
  EndpointState endpoint_state() const;

  // Sets the configured rate; a pace slowed by refusals stays slowed until answers bring it back.
  void configure(std::uint64_t requests_per_s);
  // Whether the endpoint's plan counts each call of a batch (true) or each HTTP request (false,
  // the default): what a batch's units are.
  void count_calls(bool counts_calls);
  bool counts_calls() const;
  // The time between two units now; zero while unpaced.
  Interval interval() const;
  // The units one window allows at the pace of now; none while unpaced.
  std::optional<std::uint64_t> window_budget() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Sent {
    TimePoint at;
    std::uint64_t units = 0;
  };
  struct Waiter;

  // All of these require `mutex_`.
  void reached_locked(EndpointReach reach);
  std::optional<std::uint64_t> budget_locked() const;
  void forget_before(TimePoint now);
  // When the window has room for `units` more; a time already past when it has room now.
  TimePoint window_room_at(std::uint64_t units) const;
  bool reads_owed() const;
  bool may_go(RequestPriority priority, std::uint64_t ticket, std::uint64_t units, TimePoint now) const;

  std::shared_ptr<const runtime::Clock> clock_;
  mutable std::mutex mutex_;  // guards the members below
  Interval configured_{0};
  bool counts_calls_ = false;
  Interval interval_{0};
  TimePoint next_free_{};
  TimePoint hold_until_{};
  std::chrono::milliseconds back_off_{1000};
  // What went in the last window, oldest first, and the units of it.
  std::deque<Sent> sent_;
  std::uint64_t sent_units_ = 0;
  // The units of duties that went since the last read went: the reads' share is owed at
  // kReadShareDivisor - 1. Starts owed, so that a first read does not wait.
  std::uint64_t duty_units_since_read_ = kReadShareDivisor;
  EndpointState endpoint_state_;
  // The tickets of the waiters of each kind; the smallest goes first.
  std::set<std::uint64_t> waiting_duties_;
  std::set<std::uint64_t> waiting_reads_;
  std::uint64_t next_ticket_ = 0;
};

// A Retry-After header's delay: whole seconds ("120") only; none for a date or anything else.
std::optional<std::chrono::milliseconds> retry_after_delay(std::string_view header);

}  // namespace vortan::chain
