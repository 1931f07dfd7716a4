// The control port's server when the system refuses to accept (no descriptor left, EMFILE): the
// listener is retried after a pause that grows, not at once in a loop that holds a runtime thread
// at full load, and the waiting client is served once descriptors are free again.
#include "http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "test_support/sanitizers.hpp"

namespace vortan::http {
namespace {

using namespace std::chrono_literals;

std::chrono::microseconds process_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto total = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return total(usage.ru_utime) + total(usage.ru_stime);
}

// The lowest descriptor number not in use: the next one the system hands out.
int lowest_free_descriptor() {
  int fd = 0;
  while (::fcntl(fd, F_GETFD) != -1) ++fd;
  return fd;
}

TEST(ServerAccept, AnAcceptErrorPausesTheListenerInsteadOfSpinning) {
  if (testing::kAddressSanitizer) {
    // The sanitizer build's vptr check opens a pipe to test whether an object's memory can be read;
    // with every descriptor taken it cannot, and it reports each type it has not seen yet as broken.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
  }
  runtime::Runtime runtime(2);
  Server server(runtime.executor(), 0);
  Router router;
  router.add("GET", "/ping", [](ServerRequest, PathParams) -> runtime::Task<ServerReply> {
    co_return ServerReply::text(200, "pong");
  });
  runtime::CancelToken stop;
  auto serving = boost::asio::co_spawn(runtime.executor(), server.serve(std::move(router), stop), boost::asio::use_future);

  // The client's socket first, then no descriptor left for the server to accept it with.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  // Below the limit every number is taken, so the server's accept has none left (EMFILE).
  tight.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server.port());
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const auto cpu_before = process_cpu_time();
  std::this_thread::sleep_for(1s);
  const auto busy = process_cpu_time() - cpu_before;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_LT(busy, 200ms) << "the accept loop kept a thread busy while the system refused";

  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  timeval wait{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string reply;
  char chunk[1024];
  for (ssize_t got; (got = ::recv(client, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(got));
  ::close(client);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with("pong")) << reply;

  stop.cancel();
  serving.get();
}

}  // namespace
}  // namespace vortan::http
