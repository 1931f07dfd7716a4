// Opening connections over real sockets on 127.0.0.1: plain and TLS, the stage and code of each
// failure (refused, a peer that never answers the TLS handshake, an untrusted certificate, a
// certificate for another host), a certificate store read for the connection, and an abort from
// outside while the handshake waits.
#include "http/connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

#include "base/runtime/runtime.hpp"
#include "support/http_server.hpp"
#include "support/relay_server.hpp"
#include "support/silent_listener.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::http {
namespace {

using namespace std::chrono_literals;
using Stage = ExchangeError::Stage;
using testing::HttpServer;
using testing::RelayServer;
using testing::SilentListener;

// Returns the error of an attempt that failed, or nothing when the connection opened. The limit is
// counted from the call, because `open_connection` takes a point in time rather than a duration.
std::optional<ConnectError> failure_of(const Origin& origin, std::chrono::milliseconds limit,
                                       ConnectOptions options = {}) {
  // The connection is dropped inside the task: its sockets and timers belong to block_on's context.
  auto open_and_drop = [](Origin where, std::chrono::steady_clock::time_point deadline,
                          ConnectOptions with) -> runtime::Task<void> {
    auto connection = co_await open_connection(where, deadline, with);
  };
  try {
    runtime::block_on(open_and_drop(origin, std::chrono::steady_clock::now() + limit, options));
  } catch (const ConnectError& error) {
    return error;
  }
  return std::nullopt;
}

TEST(OpenConnection, EachFailureTellsItsStageAndTheNetworkingsCode) {
  const HttpServer plain([](const std::string&) { return HttpServer::body("hello"); });
  const SilentListener silent;
  testing::TempDir folder;
  const RelayServer tls_server(testing::make_localhost_certificate(folder.path()));
  struct Case {
    std::string_view name;
    Origin origin;
    std::optional<Stage> stage;  // none: the connection opens
    // True just for the silent peer, whose handshake can end only by running out of time. The
    // other failures must be reported before the limit.
    bool deadline_passed = false;
  };
  const Case cases[] = {
      {"plain", {.tls = false, .host = "127.0.0.1", .port = plain.port()}, std::nullopt},
      {"refused", {.tls = false, .host = "127.0.0.1", .port = HttpServer::closed_port()}, Stage::Connect},
      {"no answer to the TLS handshake", {.tls = true, .host = "127.0.0.1", .port = silent.port()}, Stage::Handshake,
       true},
      {"a certificate the system does not trust", {.tls = true, .host = "localhost", .port = tls_server.port()},
       Stage::Handshake},
  };
  for (const auto& row : cases) {
    // For the silent row this is the time the test really waits; the other rows should finish well
    // within it.
    const auto failure = failure_of(row.origin, 500ms);
    // Compares whether there was a failure with whether one was expected, so a row that wrongly
    // opens and one that wrongly fails both stop here. It also makes the dereferences below valid.
    ASSERT_EQ(failure.has_value(), row.stage.has_value()) << row.name << ": " << (failure ? failure->what() : "");
    if (!failure) continue;
    EXPECT_EQ(failure->stage(), *row.stage) << row.name;
    EXPECT_EQ(failure->deadline_passed(), row.deadline_passed) << row.name;
    EXPECT_TRUE(failure->code()) << row.name << ": the networking's code is kept";
  }
  // Runs the "refused" row again, found by its position: reordering the table would change which
  // case this checks.
  EXPECT_EQ(failure_of(cases[1].origin, 500ms)->code(), boost::asio::error::connection_refused);
}

TEST(OpenConnection, TrustsAFreshlyReadStoreAndChecksTheHost) {
  testing::TempDir folder;
  const RelayServer tls_server(testing::make_localhost_certificate(folder.path()));
  ::setenv("SSL_CERT_FILE", (folder / "localhost.pem").c_str(), 1);
  // The variable was set just above, perhaps after an earlier connection in this process had
  // loaded its certificates. Asking for a fresh store makes this attempt read the new file.
  const auto trusted = failure_of({.tls = true, .host = "localhost", .port = tls_server.port()}, 5s,
                                  {.fresh_certificate_store = true});
  // The certificate names localhost, not the address.
  const auto other_host = failure_of({.tls = true, .host = "127.0.0.1", .port = tls_server.port()}, 5s,
                                     {.fresh_certificate_store = true});
  ::unsetenv("SSL_CERT_FILE");
  // The message is evaluated only when the check fails, which is when `trusted` holds an error to
  // dereference.
  EXPECT_FALSE(trusted.has_value()) << trusted->what();
  // SSL_CERT_FILE is already unset here, so leaving the test early cannot pass it on to later
  // ones.
  ASSERT_TRUE(other_host.has_value());
  EXPECT_EQ(other_host->stage(), Stage::Handshake);
  // Together with the stage, this shows that the certificate check ended the attempt and not the
  // five-second limit.
  EXPECT_FALSE(other_host->deadline_passed());
}

TEST(OpenConnection, AnAbortEndsAWaitingHandshakeAtOnce) {
  SilentListener silent;
  const Origin origin{.tls = true, .host = "127.0.0.1", .port = silent.port()};
  const auto began = std::chrono::steady_clock::now();
  std::optional<ConnectError> failure;
  auto attempt = [&]() -> runtime::Task<void> {
    // The timer runs on the coroutine's own executor, so it can fire while the handshake below is
    // suspended.
    auto executor = co_await boost::asio::this_coro::executor;
    ConnectAbort abort;
    // The abort comes once the client's hello has arrived: the handshake is then surely waiting,
    // however long a loaded machine took to get there.
    boost::asio::steady_timer timer(executor);
    // A named `std::function` so that the handler can call it again: each expiry either aborts or
    // arms the timer for another 10 ms.
    std::function<void()> watch = [&] {
      timer.expires_after(10ms);
      timer.async_wait([&](const boost::system::error_code& code) {
        // A code means the wait was cancelled, as when the timer is destroyed at the coroutine's
        // end. The handler must then return before touching `abort` or `watch`, which may be gone.
        if (code) return;
        if (silent.heard_from_a_client()) {
          abort.abort();
        } else {
          watch();
        }
      });
    };
    watch();
    try {
      // `abort` is passed by address and lives in this coroutine's frame, so it outlasts the
      // attempt that uses it.
      co_await open_connection(origin, std::chrono::steady_clock::now() + 10s, {.abort = &abort});
    } catch (const ConnectError& error) {
      failure = error;
    }
  };
  runtime::block_on(attempt());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->stage(), Stage::Handshake);
  // An abort must not be mistaken for a timeout, although both end the same waiting handshake.
  EXPECT_FALSE(failure->deadline_passed());
  // Half of the ten-second deadline, so passing this bound shows that the abort ended the wait,
  // with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

// The same silent peer as above, but through `connect`, which throws an `ExchangeError` instead of
// a `ConnectError`. The stage is kept, and the passed deadline becomes the kind `TimedOut` with
// its own fixed text.
TEST(Connect, ReportsTheFailureAsTheExchangesError) {
  const SilentListener silent;
  try {
    runtime::block_on(connect({.tls = true, .host = "127.0.0.1", .port = silent.port()},
                              std::chrono::steady_clock::now() + 300ms));
    ADD_FAILURE() << "connected";
  } catch (const ExchangeError& error) {
    EXPECT_EQ(error.stage(), Stage::Handshake);
    EXPECT_EQ(error.kind(), ExchangeError::Kind::TimedOut);
    EXPECT_STREQ(error.what(), "the deadline passed");
  }
}

}  // namespace
}  // namespace vortan::http
