// A long-lived task's loop stopped while its pass waits on an endpoint that never answers: the
// stop ends the loop at once, closing the pass's connection, instead of waiting out the exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime/run_loop.hpp"
#include "base/runtime/runtime.hpp"
#include "http/exchange.hpp"
#include "support/peer_exchanges.hpp"
#include "support/silent_listener.hpp"

namespace vortan::http {
namespace {

constexpr logging::Logger kTestLog("vortan_node::tests::stop_during_exchange");

TEST(StopDuringExchange, TheStopEndsAPassThatWaitsOnASilentEndpoint) {
  struct Case {
    const char* name;
    bool pooled;
  };
  for (const Case& c : {Case{"a connection of its own", false}, Case{"a pooled connection", true}}) {
    SCOPED_TRACE(c.name);
    testing::SilentListener silent;
    const Origin origin{.tls = false, .host = "127.0.0.1", .port = silent.port()};
    const ConnectionPool pool(origin);
    // Far longer than any test may wait: only the stop can end the exchange.
    const ExchangeLimits limits{.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1),
                                .max_body_bytes = 1024,
                                .read_body = {}};
    int passes = 0;
    std::function<runtime::Task<void>()> pass = [&]() -> runtime::Task<void> {
      ++passes;
      const Request request{.method = Method::Post, .target = "/", .headers = {}, .body = "{}"};
      if (c.pooled) {
        co_await pool.exchange(request, limits);
      } else {
        co_await exchange(origin, request, limits);
      }
    };
    runtime::Runtime rt(2);
    const runtime::SystemClock clock;
    runtime::CancelToken stop;
    runtime::LoopOptions options{
        .log = kTestLog, .failure_message = "a pass failed", .delay = [](std::uint32_t) { return runtime::Duration(1); }};
    auto loop = boost::asio::co_spawn(rt.executor(), runtime::run_loop(clock, stop, std::move(options), std::move(pass)),
                                      boost::asio::use_future);
    ASSERT_TRUE(testing::eventually([&] { return silent.heard_from_a_client(); }));
    stop.cancel();
    EXPECT_TRUE(testing::eventually([&] { return loop.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
        << "the loop still waits on the exchange";
    EXPECT_TRUE(testing::eventually([&] { return silent.client_hung_up(); }));
    EXPECT_EQ(passes, 1);
    if (loop.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      EXPECT_NO_THROW(loop.get());
    }
  }
}

}  // namespace
}  // namespace vortan::http
