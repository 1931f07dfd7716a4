// The node's pace at a hosted plan's endpoint: a proxy on 127.0.0.1 in front of the dev chain that
// answers 429 above its rate, counting HTTP requests or the calls of a batch, and for a stretch
// refuses everything with a Retry-After. Duties and reads from many tasks at once: no second of the
// clock brings the endpoint more than its rate, batches larger than a second's worth are answered
// in parts rather than refused whole again and again, and after a stretch of refusals the pace is
// back at the rate within seconds.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "chain/eth.hpp"
#include "chain/rpc.hpp"
#include "support/calldata.hpp"
#include "support/rate_limited_rpc_proxy.hpp"

namespace vortan::chain {
namespace {

using namespace std::chrono_literals;
using Counting = test_support::RateLimitedRpcProxy::Counting;
using Clock = std::chrono::steady_clock;

class PacedEndpointDevChain : public test_support::DevChainTest {
 protected:
  RpcClient paced_client(const test_support::RateLimitedRpcProxy& proxy, std::uint64_t rate, bool counts_calls) const {
    RpcOptions options;
    options.requests_per_s = rate;
    options.counts_calls = counts_calls;
    return RpcClient::open(proxy.url(), options);
  }

  // `calls` reads of the token's balance of the dev accounts, in turn.
  std::vector<eth::CallRequest> balance_reads(std::size_t calls) const {
    std::vector<eth::CallRequest> reads;
    for (std::size_t i = 0; i < calls; ++i) {
      const auto& holder = deployment().accounts.at(i % deployment().accounts.size()).address;
      const auto data = test_support::calldata("balanceOf(address)", {test_support::address_word(holder)});
      reads.push_back({std::nullopt, *Address::parse(deployment().usdg), std::nullopt, *hex::decode(data)});
    }
    return reads;
  }
};

// Runs `work` on `tasks` tasks at once until `until`, counting the failures.
runtime::Task<void> keep_working(int tasks, Clock::time_point until, std::atomic<int>& failures,
                                 std::function<runtime::Task<void>()> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (tasks == 0) co_return;
  const auto one = [&]() -> runtime::Task<void> {
    while (Clock::now() < until) {
      try {
        co_await work();
      } catch (const NodeError&) {
        ++failures;
      }
    }
  };
  co_await (one() && keep_working(tasks - 1, until, failures, work));
}

std::uint64_t most_in_a_second(const std::map<std::int64_t, std::uint64_t>& by_second) {
  std::uint64_t most = 0;
  for (const auto& [second, units] : by_second) most = std::max(most, units);
  return most;
}

TEST_F(PacedEndpointDevChain, BatchesOnAPlanThatCountsCallsGoInPartsAndNoSecondHoldsMoreCallsThanTheRate) {
  constexpr std::uint64_t kRate = 40;
  const test_support::RateLimitedRpcProxy proxy(chain(), kRate, Counting::Calls);
  const auto client = paced_client(proxy, kRate, true);
  std::atomic<int> failures{0};
  std::atomic<int> answered{0};
  const auto reads = balance_reads(96);
  // Batches of 96 calls from three tasks, beside single duties and reads, for eight seconds.
  runtime::block_on([&]() -> runtime::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto until = Clock::now() + 8s;
    co_await (keep_working(3, until, failures,
                           [&]() -> runtime::Task<void> {
                             const auto results = co_await eth::call_all(client, reads, 96);
                             if (results.size() == reads.size()) ++answered;
                           }) &&
              keep_working(2, until, failures, [&]() -> runtime::Task<void> {
                co_await eth::block_number(client.with_priority(RequestPriority::Deferrable));
              }));
  }());
  auto counts = proxy.counts();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(answered.load(), 2);
  EXPECT_LE(most_in_a_second(counts.arrived_by_second), kRate);
  // A part that fits the rate is not refused whole again and again.
  EXPECT_LE(counts.refused_calls, 96u) << counts.refused << " requests refused";
  std::cout << "calls-counting plan: most calls in a second " << most_in_a_second(counts.arrived_by_second)
            << ", batches answered " << answered.load() << ", calls refused " << counts.refused_calls << " of "
            << counts.refused_calls + counts.methods["eth_call"] + counts.methods["eth_blockNumber"] << "\n";
}

TEST_F(PacedEndpointDevChain, NoSecondHoldsMoreThanTheRateAndThePaceIsBackWithinSecondsAfterRefusals) {
  constexpr std::uint64_t kRate = 10;
  test_support::RateLimitedRpcProxy proxy(chain(), kRate, Counting::HttpRequests);
  const auto client = paced_client(proxy, kRate, false);
  std::atomic<int> failures{0};
  std::int64_t refusals_end_second = 0;
  runtime::block_on([&]() -> runtime::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto until = Clock::now() + 20s;
    const runtime::SystemClock wall;
    auto load = keep_working(6, until, failures, [&]() -> runtime::Task<void> {
      co_await eth::block_number(client);
    }) && keep_working(2, until, failures, [&]() -> runtime::Task<void> {
      co_await eth::block_number(client.with_priority(RequestPriority::Deferrable));
    });
    const auto refusals = [&]() -> runtime::Task<void> {
      co_await wall.sleep(5s);
      proxy.refuse_for(6s, 1);
      co_await wall.sleep(6s);
      refusals_end_second = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    };
    co_await (std::move(load) && refusals());
  }());
  const auto counts = proxy.counts();
  EXPECT_LE(most_in_a_second(counts.arrived_by_second), kRate);
  // Back at the pace: the first whole second after the refusals that passes nine requests or more.
  std::optional<std::int64_t> back;
  for (const auto& [second, units] : counts.passed_by_second) {
    if (second > refusals_end_second && units + 1 >= kRate) {
      back = second;
      break;
    }
  }
  ASSERT_TRUE(back) << "the pace never came back";
  EXPECT_LE(*back - refusals_end_second, 5);
  std::cout << "HTTP-counting plan: most requests in a second " << most_in_a_second(counts.arrived_by_second)
            << ", back at the pace " << *back - refusals_end_second << " s after the refusals\n";
  for (const auto& [second, units] : counts.arrived_by_second) std::cout << units << " ";
  std::cout << "\n";
}

}  // namespace
}  // namespace vortan::chain
