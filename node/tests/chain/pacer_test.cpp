// The pace of the node's requests to an endpoint: the pacer alone on a virtual clock (its rate, a
// refusal's hold and the slower pace after it, a duty before a read that waits), and the JSON-RPC
// client against an endpoint on 127.0.0.1 that refuses for its rate and says when to come back.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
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
  const Case cases[] = {{10, 11, 1000ms}, {4, 5, 1000ms}, {0, 50, 0ms}};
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

TEST(Pacer, ADutyGoesBeforeAReadThatWasWaitingFirst) {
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
        co_await pacer.turn(RequestPriority::Duty);
        co_await (request(RequestPriority::Deferrable, "view") && request(RequestPriority::Deferrable, "sync") &&
                  request(RequestPriority::Duty, "proof"));
      }(),
      *paced.clock);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.front(), "proof");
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
}

TEST(PacedRpc, ARefusalWhoseHoldOutlastsTheTimeLimitFailsWithTheRefusal) {
  const RefusingOnce endpoint("20");
  const auto client = RpcClient::open(endpoint.url(), RpcOptions(std::chrono::seconds(3)));
  try {
    runtime::block_on(eth::block_number(client));
    ADD_FAILURE() << "the refused request passed";
  } catch (const NodeError& error) {
    ASSERT_NE(error.chain_failure(), nullptr);
    EXPECT_EQ(error.chain_failure()->http_status, 429u);
  }
  EXPECT_EQ(endpoint.arrivals().size(), 1u);
}

}  // namespace
}  // namespace vortan::chain
