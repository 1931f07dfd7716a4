// The pace of the node's requests to one chain endpoint: hosted plans refuse what comes faster
// than their rate, and a refusal costs a duty its turn. One pacer per endpoint, shared by every
// client the node opens to it (`Pacer::of_endpoint`); a request waits for its turn, a duty (a
// proof, a retrieval answer, a match) before a read that can wait (views, the mirror's sync), and
// a refusal for the rate holds every request until the endpoint's Retry-After and slows the pace,
// which comes back to the configured rate answer by answer.
// Safe to use from any thread and any executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"

namespace vortan::chain {

// What a request is for: a duty due goes first; a read that can wait gives way to every duty
// waiting for its turn.
enum class RequestPriority { Duty, Deferrable };

// The longest an endpoint's Retry-After (or the back-off without one) holds the node's requests:
// an endpoint that names an hour would otherwise stop every duty for that hour.
inline constexpr std::chrono::seconds kMaxRateHold{30};
// The slowest pace a run of refusals brings a pacer to.
inline constexpr std::chrono::milliseconds kSlowestInterval{10'000};

class Pacer {
 public:
  using Interval = std::chrono::microseconds;

  // `requests_per_s` 0: unpaced until the endpoint refuses a request for its rate.
  Pacer(std::uint64_t requests_per_s, std::shared_ptr<const runtime::Clock> clock);

  // The pacer that every client of `endpoint` (its whole URL) shares, made at the first call;
  // `requests_per_s`, when given, sets its configured rate. Lives while a client holds it.
  static std::shared_ptr<Pacer> of_endpoint(const std::string& endpoint, std::optional<std::uint64_t> requests_per_s);

  // Waits until a request of `priority` may go, and counts it as gone. Cancellable (throws
  // operation_aborted).
  runtime::Task<void> turn(RequestPriority priority);

  // The endpoint refused a request for its rate. Nothing goes before `retry_after` (at most
  // kMaxRateHold; without one a back-off of 1 s doubling with each refusal in a row, up to 4 s),
  // and the pace halves, once per hold however many requests in flight the same hold refuses.
  // Returns the hold set, from now.
  std::chrono::milliseconds refused(std::optional<std::chrono::milliseconds> retry_after);
  // The endpoint answered a request: the pace comes a sixteenth of the way back to the configured one.
  void answered();

  // Sets the configured rate; a pace slowed by refusals stays slowed until answers bring it back.
  void configure(std::uint64_t requests_per_s);
  // The time between two requests now; zero while unpaced.
  Interval interval() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  std::shared_ptr<const runtime::Clock> clock_;
  mutable std::mutex mutex_;  // guards the members below
  Interval configured_{0};
  Interval interval_{0};
  TimePoint next_free_{};
  TimePoint hold_until_{};
  std::chrono::milliseconds back_off_{1000};
  std::uint64_t waiting_duties_ = 0;
};

// A Retry-After header's delay: whole seconds ("120") only; none for a date or anything else.
std::optional<std::chrono::milliseconds> retry_after_delay(std::string_view header);

}  // namespace vortan::chain
