// The control port's server between two requests on one kept-alive connection: a client that keeps
// the connection for as long as the reply announces is served again, even after a pause longer than
// the head's deadline, while a head that trickles in and a connection idle past the limit are cut.
#include "http/server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "support/bridge_fixture.hpp"

namespace vortan::http {
namespace {

using namespace std::chrono_literals;

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One reply's head and body, read up to its Content-Length; nullopt when the server closed first.
std::optional<std::string> read_reply(int fd) {
  std::string received;
  char chunk[4096];
  while (true) {
    const auto head_end = received.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto length_at = received.find("Content-Length: ");
      const std::size_t length = length_at < head_end ? std::stoul(received.substr(length_at + 16)) : 0;
      if (received.size() >= head_end + 4 + length) return received;
    }
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    received.append(chunk, static_cast<std::size_t>(n));
  }
}

// Whether the server closed the connection within `within`.
bool closed_within(int fd, std::chrono::milliseconds within) {
  pollfd watched{fd, POLLIN, 0};
  if (::poll(&watched, 1, static_cast<int>(within.count())) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

const std::string kPing = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(ServerKeepAlive, AConnectionIsKeptAsLongAsItsReplySaysAndNoLonger) {
  runtime::Runtime runtime(2);
  ServerLimits limits;
  limits.head_timeout = 200ms;
  limits.keep_alive_idle = 2000ms;
  Server server(runtime.executor(), 0, limits);
  Router router;
  router.add("GET", "/ping", [](ServerRequest, PathParams) -> runtime::Task<ServerReply> {
    co_return ServerReply::text(200, "pong");
  });
  runtime::CancelToken stop;
  auto serving = boost::asio::co_spawn(runtime.executor(), server.serve(std::move(router), stop), boost::asio::use_future);

  const int client = test_support::connect_loopback(server.port());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(send_all(client, kPing));
  const auto first = read_reply(client);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find("Keep-Alive: timeout=1\r\n"), std::string::npos) << *first;

  // A pause past the head's deadline but within what the reply announced: the connection still serves.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(send_all(client, kPing));
  const auto second = read_reply(client);
  ASSERT_TRUE(second.has_value()) << "the kept-alive connection was cut before the time its reply announced";
  EXPECT_NE(second->find("pong"), std::string::npos);

  // Past the idle limit the server lets the connection go.
  EXPECT_TRUE(closed_within(client, 3000ms)) << "an idle connection is kept past its limit";
  ::close(client);

  // Once a next request has begun, its head still has the head's deadline only.
  const int trickler = test_support::connect_loopback(server.port());
  ASSERT_GE(trickler, 0);
  ASSERT_TRUE(send_all(trickler, kPing));
  ASSERT_TRUE(read_reply(trickler).has_value());
  ASSERT_TRUE(send_all(trickler, "GET /pi"));
  EXPECT_TRUE(closed_within(trickler, 1000ms)) << "a head that trickles in is kept past its deadline";
  ::close(trickler);

  stop.cancel();
  serving.get();
}

}  // namespace
}  // namespace vortan::http
