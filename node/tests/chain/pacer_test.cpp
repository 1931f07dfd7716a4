// The pace of the node's requests to an endpoint: the pacer alone on a virtual clock (its rate
// counted in the units of each turn in every second, a refusal's hold, the slower pace after it
// and its return, the reads' share beside the duties, its bound on waiters), and the JSON-RPC
// client against an endpoint on 127.0.0.1 that refuses for its rate and says when to come back.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "chain/eth.hpp"
#include "chain/pacer.hpp"
#include "chain/rpc.hpp"
#include "support/http_server.hpp"

namespace vortan::chain {
namespace {

using namespace std::chrono_literals;
using runtime::VirtualClock;

struct PacedClock {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  runtime::Duration since(runtime::Duration start) const { return clock->now_precise() - start; }
};

TEST(Pacer, SpacesRequestsAtItsRateAndLeavesAnUnpacedEndpointAlone) {
  struct Case {
    std::uint64_t requests_per_s;
    int turns;
    runtime::Duration took;
  };
  // Each second's last turn waits for the window's margin.
  const Case cases[] = {{10, 11, 1050ms}, {4, 5, 1050ms}, {0, 50, 0ms}};
  for (const auto& c : cases) {
    const PacedClock paced;
    Pacer pacer(c.requests_per_s, paced.clock);
    const auto start = paced.clock->now_precise();
    runtime::block_on(
        [&]() -> runtime::Task<void> {
          for (int i = 0; i < c.turns; ++i) co_await pacer.turn(RequestPriority::Duty);
        }(),
        *paced.clock);
    EXPECT_EQ(paced.since(start), c.took) << c.requests_per_s << " a second";
  }
}

TEST(Pacer, ARefusalHoldsEveryRequestUntilRetryAfterAndSlowsThePaceUntilAnswersComeBack) {
  const PacedClock paced;
  Pacer pacer(10, paced.clock);
  const auto turn = [&] { runtime::block_on(pacer.turn(RequestPriority::Duty), *paced.clock); };
  turn();
  auto start = paced.clock->now_precise();
  EXPECT_EQ(pacer.refused(3000ms), 3000ms);
  // Another request in flight refused by the same hold does not slow the pace once more.
  EXPECT_EQ(pacer.refused(std::nullopt), 3000ms);
  EXPECT_EQ(pacer.interval(), 200ms);
  turn();
  EXPECT_EQ(paced.since(start), 3000ms);
  start = paced.clock->now_precise();
  turn();
  EXPECT_EQ(paced.since(start), 200ms);
  for (int i = 0; i < 200; ++i) pacer.answered();
  EXPECT_EQ(pacer.interval(), 100ms);

  // Without a Retry-After the hold doubles with each refusal in a row, and an endpoint that names
  // an hour holds the node for kMaxRateHold at most.
  start = paced.clock->now_precise();
  EXPECT_EQ(pacer.refused(std::nullopt), 1000ms);
  turn();
  EXPECT_EQ(pacer.refused(std::nullopt), 2000ms);
  turn();
  EXPECT_EQ(pacer.refused(3600s), std::chrono::milliseconds(kMaxRateHold));
  turn();
  EXPECT_EQ(paced.since(start), 1000ms + 2000ms + std::chrono::milliseconds(kMaxRateHold));
  EXPECT_LE(pacer.interval(), std::chrono::milliseconds(kSlowestInterval));
}

// What went when, and for whom: the turns of many requests at once on the pacer's clock.
struct Turns {
  std::mutex mutex;  // guards `went`
  struct Went {
    runtime::Duration at;
    std::uint64_t units;
    RequestPriority priority;
  };
  std::vector<Went> went;

  runtime::Task<void> request(Pacer& pacer, const PacedClock& paced, RequestPriority priority, std::uint64_t units) {
    co_await pacer.turn(priority, units);
    std::lock_guard lock(mutex);
    went.push_back({paced.clock->now_precise(), units, priority});
  }

  // The most units of `priority` (or of all, without one) that any second of the clock held.
  std::uint64_t most_in_a_second(std::optional<RequestPriority> priority = std::nullopt) {
    std::lock_guard lock(mutex);
    std::uint64_t most = 0;
    for (const auto& start : went) {
      std::uint64_t units = 0;
      for (const auto& other : went) {
        if (other.at >= start.at && other.at < start.at + 1000ms && (!priority || other.priority == *priority)) {
          units += other.units;
        }
      }
      most = std::max(most, units);
    }
    return most;
  }
};

// `count` requests of `units` each at once, of the priorities in turn.
runtime::Task<void> at_once(Turns& turns, Pacer& pacer, const PacedClock& paced, int count, std::uint64_t units,
                            std::vector<RequestPriority> priorities) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (count <= 0) co_return;
  if (count == 1) {
    co_await turns.request(pacer, paced, priorities.front(), units);
    co_return;
  }
  auto rest = priorities;
  std::rotate(rest.begin(), rest.begin() + 1, rest.end());
  co_await (turns.request(pacer, paced, priorities.front(), units) &&
            at_once(turns, pacer, paced, count - 1, units, std::move(rest)));
}

TEST(Pacer, NoSecondHoldsMoreUnitsThanTheRateAndReadsKeepTheirShare) {
  struct Case {
    const char* name;
    std::uint64_t units;
    int requests;
    std::vector<RequestPriority> priorities;
  };
  const auto duty = RequestPriority::Duty;
  const auto read = RequestPriority::Deferrable;
  const Case cases[] = {
      {"single duties", 1, 60, {duty}},
      {"batches of 3 calls", 3, 30, {duty}},
      {"batches of 5 calls, some reads", 5, 20, {duty, duty, read}},
      {"batches of a whole second", 10, 8, {duty}},
      {"many duties beside a few reads", 1, 80, {duty, duty, duty, duty, duty, duty, duty, read}},
  };
  for (const auto& c : cases) {
    const PacedClock paced;
    Pacer pacer(10, paced.clock);
    Turns turns;
    runtime::block_on(at_once(turns, pacer, paced, c.requests, c.units, c.priorities), *paced.clock);
    ASSERT_EQ(turns.went.size(), static_cast<std::size_t>(c.requests)) << c.name;
    EXPECT_LE(turns.most_in_a_second(), 10u) << c.name;
    // The pace is used: all of it goes within a few seconds of what the rate allows at best.
    const auto units = c.units * static_cast<std::uint64_t>(c.requests);
    EXPECT_LE(turns.went.back().at - turns.went.front().at,
              runtime::Duration{static_cast<std::int64_t>(units * 110 + 1100)})
        << c.name;
  }

  // Reads waiting beside more duties than the pace serves still go, a share of each second.
  const PacedClock paced;
  Pacer pacer(8, paced.clock);
  Turns turns;
  std::vector<RequestPriority> mix(11, duty);
  mix.back() = read;
  runtime::block_on(at_once(turns, pacer, paced, 110, 1, mix), *paced.clock);
  std::vector<runtime::Duration> reads;
  for (const auto& went : turns.went) {
    if (went.priority == read) reads.push_back(went.at);
  }
  ASSERT_EQ(reads.size(), 10u);
  // One turn in four is the reads' while they wait: the ten reads are done within the first forty
  // turns (five seconds), long before the hundred duties.
  EXPECT_LT(reads.back() - turns.went.front().at, 5500ms);
}

TEST(Pacer, ADutyGoesBeforeReadsThatHadTheirShare) {
  using namespace boost::asio::experimental::awaitable_operators;
  const PacedClock paced;
  Pacer pacer(1, paced.clock);
  std::mutex order_mutex;  // guards `order`
  std::vector<std::string> order;
  const auto request = [&](RequestPriority priority, std::string name) -> runtime::Task<void> {
    co_await pacer.turn(priority);
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(name));
  };
  runtime::block_on(
      [&]() -> runtime::Task<void> {
        co_await pacer.turn(RequestPriority::Deferrable);
        co_await (request(RequestPriority::Deferrable, "view") && request(RequestPriority::Deferrable, "sync") &&
                  request(RequestPriority::Duty, "proof"));
      }(),
      *paced.clock);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.front(), "proof");
}

TEST(Pacer, ThePaceComesBackWithinSecondsOfAnswersAfterAMinuteOfRefusals) {
  const PacedClock paced;
  Pacer pacer(10, paced.clock);
  // A minute of refusals, each saying 30 s.
  for (int hold = 0; hold < 3; ++hold) {
    pacer.refused(30'000ms);
    runtime::block_on(pacer.turn(RequestPriority::Duty), *paced.clock);
  }
  EXPECT_GE(pacer.interval(), 800ms);
  const auto start = paced.clock->now_precise();
  while (pacer.interval() > 100ms) {
    runtime::block_on(pacer.turn(RequestPriority::Duty), *paced.clock);
    pacer.answered();
  }
  EXPECT_LE(paced.since(start), 3000ms);
}

TEST(Pacer, HoldsABoundedNumberOfWaiters) {
  const PacedClock paced;
  Pacer pacer(1, paced.clock);
  pacer.refused(30'000ms);
  std::atomic<int> refused{0};
  const auto waiter = [&](RequestPriority priority) -> runtime::Task<void> {
    try {
      co_await pacer.turn(priority);
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Chain);
      ++refused;
    }
  };
  // Every waiter at once, then the hold ends and they go one a second: those beyond the bound
  // were refused at once, before the hold ended.
  std::function<runtime::Task<void>(std::size_t)> waiters = [&](std::size_t count) -> runtime::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    if (count == 1) co_return co_await waiter(RequestPriority::Deferrable);
    co_await (waiter(RequestPriority::Deferrable) && waiters(count - 1));
  };
  runtime::block_on(waiters(kMaxWaitingReads + 3), *paced.clock);
  EXPECT_EQ(refused.load(), 3);
}

TEST(Pacer, KeepsHowTheEndpointMetTheLastRequestAndSinceWhen) {
  struct Step {
    const char* name;
    std::function<void(Pacer&)> outcome;
    EndpointReach reach;
    bool same_since;  // a run of the same outcome keeps the time it began
  };
  const std::vector<Step> steps = {
      {"an answer", [](Pacer& pacer) { pacer.answered(); }, EndpointReach::Answering, false},
      {"a refusal for the rate", [](Pacer& pacer) { pacer.refused(std::nullopt); }, EndpointReach::Refusing, false},
      {"a second refusal", [](Pacer& pacer) { pacer.refused(std::nullopt); }, EndpointReach::Refusing, true},
      {"no answer", [](Pacer& pacer) { pacer.unanswered(); }, EndpointReach::Silent, false},
      {"an answer again", [](Pacer& pacer) { pacer.answered(); }, EndpointReach::Answering, false},
  };
  PacedClock paced;
  Pacer pacer(10, paced.clock);
  EXPECT_EQ(pacer.endpoint_state().reach, EndpointReach::Unknown);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto before = pacer.endpoint_state();
    paced.clock->advance(5s);
    step.outcome(pacer);
    const auto after = pacer.endpoint_state();
    EXPECT_EQ(after.reach, step.reach);
    EXPECT_EQ(after.since, step.same_since ? before.since : paced.clock->monotonic());
  }
}

TEST(Pacer, ReadsTheDelayOfARetryAfterInSeconds) {
  struct Case {
    std::string_view header;
    std::optional<std::chrono::milliseconds> delay;
  };
  const Case cases[] = {{"2", 2000ms}, {" 120 ", 120'000ms}, {"0", 0ms}, {"-1", std::nullopt}, {"1.5", std::nullopt},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"", std::nullopt},
                        {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(retry_after_delay(c.header), c.delay) << c.header;
}

// An endpoint that refuses its first request for the rate, saying when to come back, and answers
// the rest; when each request came.
class RefusingOnce {
 public:
  explicit RefusingOnce(std::string retry_after)
      : server_([this, retry_after](const std::string&, const std::string& body) {
          std::lock_guard lock(mutex_);
          arrivals_.push_back(std::chrono::steady_clock::now());
          if (arrivals_.size() == 1) {
            auto refusal = testing::HttpServer::status(429, "Too Many Requests");
            refusal.headers.emplace_back("Retry-After", retry_after);
            return refusal;
          }
          const auto request = nlohmann::json::parse(body);
          return testing::HttpServer::body(
              nlohmann::json{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"result", "0x2a"}}.dump());
        }) {}

  std::string url() const { return server_.url("/"); }
  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  mutable std::mutex mutex_;  // guards `arrivals_`
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  testing::HttpServer server_;
};

TEST(PacedRpc, ARequestRefusedForTheRateIsAskedAgainAfterRetryAfterAndNotBefore) {
  const RefusingOnce endpoint("2");
  const auto client = RpcClient::open(endpoint.url(), RpcOptions(std::chrono::seconds(20)));
  EXPECT_EQ(runtime::block_on(eth::block_number(client)), 42u);
  const auto arrivals = endpoint.arrivals();
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_GE(arrivals[1] - arrivals[0], 2s);
  EXPECT_EQ(client.requests_sent(), 2u);
  EXPECT_EQ(client.endpoint_state().reach, EndpointReach::Answering);
}

TEST(PacedRpc, ADutyWaitsOutAHoldLongerThanItsTimeLimit) {
  const RefusingOnce endpoint("4");
  const auto client = RpcClient::open(endpoint.url(), RpcOptions(std::chrono::seconds(2)));
  EXPECT_EQ(runtime::block_on(eth::block_number(client)), 42u);
  const auto arrivals = endpoint.arrivals();
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_GE(arrivals[1] - arrivals[0], 4s);
}

TEST(PacedRpc, AReadWhoseHoldOutlastsItsTimeLimitFailsWithTheRefusal) {
  const RefusingOnce endpoint("20");
  const auto client =
      RpcClient::open(endpoint.url(), RpcOptions(std::chrono::seconds(3))).with_priority(RequestPriority::Deferrable);
  try {
    runtime::block_on(eth::block_number(client));
    ADD_FAILURE() << "the refused request passed";
  } catch (const NodeError& error) {
    ASSERT_NE(error.chain_failure(), nullptr);
    EXPECT_EQ(error.chain_failure()->http_status, 429u);
  }
  EXPECT_EQ(endpoint.arrivals().size(), 1u);
  EXPECT_EQ(client.endpoint_state().reach, EndpointReach::Refusing);
}

}  // namespace
}  // namespace vortan::chain
