// The HTTP layer under both clients, against the loopback server: where requests go, what a
// failure says about its stage, a body the caller leaves unread, and a pooled connection that the
// server has closed since its last reply.
#include "http/exchange.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "base/runtime/runtime.hpp"
#include "support/http_server.hpp"

namespace vortan::http {
namespace {

using testing::HttpServer;

Origin loopback(std::uint16_t port) { return Origin{.tls = false, .host = "127.0.0.1", .port = port}; }

// The deadline is a fixed point on the steady clock, counted from this call and not from the start
// of the exchange, so limits are built right where they are used. An empty read_body sets no
// condition, and the body is then read and held to the cap.
ExchangeLimits limits(std::size_t max_body_bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return ExchangeLimits{
      .deadline = std::chrono::steady_clock::now() + timeout, .max_body_bytes = max_body_bytes, .read_body = {}};
}

Request get_request(std::string target) {
  return Request{.method = Method::Get, .target = std::move(target), .headers = {}, .body = {}};
}

TEST(HttpOrigin, NamesTheHostForConnectingAndForTheHostHeader) {
  struct Case {
    std::string_view url;
    bool tls;
    std::uint16_t port;
    std::string_view connect_host;
    std::string_view host_header;
    std::string_view target;
  };
  // A port that is the scheme's default stays out of the Host header: 443 under https and 80 under
  // http go, 8443 and 8545 stay. An IPv6 host is connected to without its brackets but named with
  // them in the header. The host is lower-cased, an empty path becomes "/", and the query stays in
  // the target.
  const Case cases[] = {
      {"http://example.com", false, 80, "example.com", "example.com", "/"},
      {"https://Example.com:443/a/b?key=1", true, 443, "example.com", "example.com", "/a/b?key=1"},
      {"https://example.com:8443/", true, 8443, "example.com", "example.com:8443", "/"},
      {"http://[::1]:8545/rpc", false, 8545, "::1", "[::1]:8545", "/rpc"},
      {"http://127.0.0.1:80/x", false, 80, "127.0.0.1", "127.0.0.1", "/x"},
  };
  for (const auto& c : cases) {
    const auto url = url::parse(c.url);
    const auto origin = Origin::of(url);
    EXPECT_EQ(origin.tls, c.tls) << c.url;
    EXPECT_EQ(origin.port, c.port) << c.url;
    EXPECT_EQ(origin.connect_host(), c.connect_host) << c.url;
    EXPECT_EQ(origin.host_header(), c.host_header) << c.url;
    EXPECT_EQ(request_target(url), c.target) << c.url;
  }
}

// The body of 10,000 bytes is a hundred times the cap. For status 404 the condition is false, so
// the exchange succeeds with the head and an empty body.
TEST(HttpExchange, ABodyTheHeadLeavesUnreadIsNotHeldToTheCap) {
  HttpServer server([](const std::string&) { return HttpServer::status(404, "Not Found", std::string(10'000, 'n')); });
  auto only_successes = limits(100);
  only_successes.read_body = [](const ReplyHead& head) { return head.status < 400; };
  const auto reply = runtime::block_on(exchange(loopback(server.port()), get_request("/page"), only_successes));
  EXPECT_EQ(reply.head.status, 404u);
  EXPECT_EQ(reply.head.reason, "Not Found");
  EXPECT_TRUE(reply.body.empty());
  // The same reply without a condition on the head runs into the cap, which shows that the success
  // above came from read_body and not from a cap that is ignored.
  try {
    runtime::block_on(exchange(loopback(server.port()), get_request("/page"), limits(100)));
    ADD_FAILURE() << "a body over the cap was read";
  } catch (const ExchangeError& error) {
    EXPECT_EQ(error.kind(), ExchangeError::Kind::TooLarge);
  }
}

TEST(HttpExchange, AFailureTellsItsStageAndKind) {
  HttpServer server([](const std::string& target) {
    if (target == "/stall") return HttpServer::stall();
    if (target == "/chunked") return HttpServer::chunked(std::string(5000, 'c'));
    // The head promises 2000 bytes and 1000 follow, so the client is still owed half when the data
    // ends. Both numbers lie below the cap of 4999, otherwise the size would be refused first.
    if (target == "/cut") {
      auto reply = HttpServer::body(std::string(1000, 'h'));
      reply.content_length = 2000;
      return reply;
    }
    return HttpServer::body(std::string(5000, 's'));
  });
  struct Case {
    std::string_view name;
    std::uint16_t port;
    std::string target;
    ExchangeError::Stage stage;
    ExchangeError::Kind kind;
  };
  // The two large bodies are 5000 bytes, one more than the cap. The sized reply can be refused
  // from its declared length, while a chunked one declares no total and must be counted as it
  // arrives.
  const Case cases[] = {
      {"refused", HttpServer::closed_port(), "/", ExchangeError::Stage::Connect, ExchangeError::Kind::Failed},
      {"stalled", server.port(), "/stall", ExchangeError::Stage::Transfer, ExchangeError::Kind::TimedOut},
      {"declared too large", server.port(), "/sized", ExchangeError::Stage::Transfer, ExchangeError::Kind::TooLarge},
      {"arrives too large", server.port(), "/chunked", ExchangeError::Stage::Transfer, ExchangeError::Kind::TooLarge},
      {"cut short", server.port(), "/cut", ExchangeError::Stage::Transfer, ExchangeError::Kind::CutShort},
  };
  for (const auto& c : cases) {
    // A pool of its own for each case keeps a connection left by a stalled or cut reply from being
    // used by the next one.
    const ConnectionPool pool(loopback(c.port));
    try {
      // The 200 ms hold for each case, but only the stalled reply is expected to use them up. A
      // case that succeeds or mismatches is recorded without leaving the loop, so the remaining
      // cases still run.
      runtime::block_on(pool.exchange(get_request(c.target), limits(4999, std::chrono::milliseconds(200))));
      ADD_FAILURE() << c.name << " succeeded";
    } catch (const ExchangeError& error) {
      EXPECT_EQ(error.stage(), c.stage) << c.name;
      EXPECT_EQ(error.kind(), c.kind) << c.name;
    }
  }
}

TEST(ConnectionPool, AKeptConnectionTheServerHasClosedSinceIsReplaced) {
  HttpServer server([](const std::string& target) {
    auto reply = HttpServer::body("answer to " + target);
    // The reply does not say that the connection will close, so the pool has no reason in the head
    // to drop it and can find out only when it next uses it.
    reply.close_unannounced = true;
    return reply;
  });
  const ConnectionPool pool(loopback(server.port()));
  // Each caller's context is gone before the next exchange: the pool's connection outlives them.
  EXPECT_EQ(runtime::block_on(pool.exchange(get_request("/first"), limits(1000))).body, "answer to /first");
  EXPECT_EQ(runtime::block_on(pool.exchange(get_request("/second"), limits(1000))).body, "answer to /second");
  // The list is compared whole: replacing the connection must neither lose the second request nor
  // let the server answer it twice.
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/first", "/second"}));
}

}  // namespace
}  // namespace vortan::http
