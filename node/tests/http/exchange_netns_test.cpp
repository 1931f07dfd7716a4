// The HTTP client under a name server that never answers (support/silent_resolver.hpp): an
// exchange with a host whose name goes unanswered ends at its deadline, holds up no exchange with
// another host meanwhile, and leaves nothing for the stop to wait on, both for the one-off
// exchanges (the relay list) and for the kept connections of the process-wide pool (the chain's
// endpoint).
#include "http/exchange.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "http/connect.hpp"
#include "support/http_server.hpp"
#include "support/silent_resolver.hpp"

namespace vortan::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HttpServer;

// What one exchange came to, and how long it took.
struct Ended {
  std::string host;
  std::optional<ExchangeError> failure;
  std::string body;
  Clock::duration took{};
};

using Exchanging = std::function<runtime::Task<Reply>(Origin, Request, ExchangeLimits)>;

runtime::Task<Ended> timed(Exchanging exchanging, Origin origin, Clock::duration limit) {
  Ended ended{origin.host, std::nullopt, {}, {}};
  const auto started = Clock::now();
  // Built outside the co_await: GCC 12 mishandles an aggregate's temporaries inside one.
  Request request;
  ExchangeLimits limits;
  limits.deadline = started + limit;
  limits.max_body_bytes = 1024;
  try {
    const auto reply = co_await exchanging(std::move(origin), std::move(request), std::move(limits));
    ended.body = reply.body;
  } catch (const ExchangeError& error) {
    ended.failure = error;
  }
  ended.took = Clock::now() - started;
  co_return ended;
}

// An exchange with a silent name, then, while it waits, one with an address and one with a name
// the system knows without asking a server.
runtime::Task<std::vector<Ended>> silent_then_known(Exchanging exchanging, std::uint16_t port) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto origin = [port](std::string host) {
    Origin where;
    where.host = std::move(host);
    where.port = port;
    return where;
  };
  auto silent = runtime::spawn_job(executor, timed(exchanging, origin("rpc.unanswered.test"), 1s));
  static const runtime::SystemClock clock;
  co_await clock.sleep(100ms);
  auto literal = runtime::spawn_job(executor, timed(exchanging, origin("127.0.0.1"), 3s));
  auto local = runtime::spawn_job(executor, timed(exchanging, origin("localhost"), 3s));
  std::vector<Ended> ended;
  ended.push_back(co_await silent.join());
  ended.push_back(co_await literal.join());
  ended.push_back(co_await local.join());
  co_return ended;
}

void expect_silent_name_holds_nothing(const std::vector<Ended>& ended) {
  ASSERT_EQ(ended.size(), 3U);
  const auto& silent = ended[0];
  ASSERT_TRUE(silent.failure.has_value()) << "the silent name was answered";
  EXPECT_EQ(silent.failure->stage(), ExchangeError::Stage::Resolve) << silent.failure->what();
  EXPECT_EQ(silent.failure->kind(), ExchangeError::Kind::TimedOut) << silent.failure->what();
  EXPECT_GE(silent.took, 1s);
  EXPECT_LT(silent.took, 1500ms) << "the silent name ended "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(silent.took).count()
                                 << " ms after its start, its deadline 1,000 ms";
  for (std::size_t i = 1; i < ended.size(); ++i) {
    EXPECT_FALSE(ended[i].failure.has_value()) << ended[i].host << ": " << ended[i].failure->what();
    EXPECT_EQ(ended[i].body, "known") << ended[i].host;
    EXPECT_LT(ended[i].took, 500ms) << ended[i].host << " was answered after "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(ended[i].took).count()
                                    << " ms";
  }
}

// Outside, the run under the silent name server must pass and end soon after its exchanges: a stop
// that waited on the silent look-up would last as long as the system's resolver keeps trying.
#define UNDER_SILENT_RESOLVER_ENDING_SOON(test)                                                              \
  if (::getuid() != 0) GTEST_SKIP() << "port 53 and a mount namespace need root";                            \
  if (!testing::under_silent_resolver()) {                                                                   \
    Clock::duration took{};                                                                                  \
    EXPECT_TRUE(testing::passes_under_silent_resolver("HttpUnderSilentName." test, &took));                  \
    EXPECT_LT(took, 5s) << "the run ended "                                                                  \
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()               \
                        << " ms after its start";                                                            \
    return;                                                                                                  \
  }

TEST(HttpUnderSilentName, AnExchangeEndsAtItsDeadlineAndHoldsUpNoOtherNorTheStop) {
  UNDER_SILENT_RESOLVER_ENDING_SOON("AnExchangeEndsAtItsDeadlineAndHoldsUpNoOtherNorTheStop");
  const HttpServer server([](const std::string&) { return HttpServer::body("known"); });
  std::vector<Ended> ended;
  const auto started = Clock::now();
  {
    runtime::Runtime rt(2);
    ended = rt.block_on(silent_then_known(&exchange, server.port()));
  }
  expect_silent_name_holds_nothing(ended);
  EXPECT_LT(Clock::now() - started, 2s) << "the runtime's end waited on the silent look-up";
}

TEST(HttpUnderSilentName, APooledExchangeEndsAtItsDeadlineAndHoldsUpNoOtherNorTheStop) {
  UNDER_SILENT_RESOLVER_ENDING_SOON("APooledExchangeEndsAtItsDeadlineAndHoldsUpNoOtherNorTheStop");
  const HttpServer server([](const std::string&) { return HttpServer::body("known"); });
  auto pooled = [](Origin origin, Request request, ExchangeLimits limits) -> runtime::Task<Reply> {
    const ConnectionPool pool(std::move(origin));
    co_return co_await pool.exchange(std::move(request), std::move(limits));
  };
  runtime::Runtime rt(2);
  expect_silent_name_holds_nothing(rt.block_on(silent_then_known(pooled, server.port())));
}

// Relays a relay list names, never answered, take every place of its party: a further one is
// refused as such, not as a name that does not exist, and the node's own endpoint is still reached.
TEST(HttpUnderSilentName, NamesOthersChoseNeverShutOutTheNodesOwnEndpoint) {
  UNDER_SILENT_RESOLVER_ENDING_SOON("NamesOthersChoseNeverShutOutTheNodesOwnEndpoint");
  const HttpServer server([](const std::string&) { return HttpServer::body("known"); });
  runtime::Runtime rt(1);  // connects run one handler at a time
  auto relay_fails_with = [&](std::size_t index) -> std::string {
    Origin relay;
    relay.host = "relay-" + std::to_string(index) + ".unanswered.test";
    relay.port = 443;
    try {
      rt.block_on(open_connection(relay, Clock::now() + 1ms, {.lookup_party = platform::LookupParty::RelayList}));
    } catch (const ConnectError& error) {
      return error.what();
    }
    return "connected";
  };
  std::size_t held = 0;
  std::string refusal;
  while (held <= platform::max_lookups_in_flight(platform::LookupParty::RelayList)) {
    refusal = relay_fails_with(held);
    if (refusal == kLookupRefusedText) break;
    ++held;
  }
  EXPECT_EQ(held, platform::max_lookups_in_flight(platform::LookupParty::RelayList));
  EXPECT_EQ(refusal, kLookupRefusedText);

  Origin own;
  own.host = "localhost";
  own.port = server.port();
  const auto ended = rt.block_on(timed(&exchange, own, 3s));
  EXPECT_FALSE(ended.failure.has_value()) << ended.failure->what();
  EXPECT_EQ(ended.body, "known");
}

}  // namespace
}  // namespace vortan::http
