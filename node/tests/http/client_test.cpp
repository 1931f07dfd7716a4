#include "http/client.hpp"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "support/http_server.hpp"
#include "support/relay_server.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::http {
namespace {

using testing::HttpServer;

// The other limits keep their defaults, so a test changes one limit at a time.
GetLimits body_limit(std::size_t bytes) {
  GetLimits limits;
  limits.max_body_bytes = bytes;
  return limits;
}

GetLimits time_limit(std::chrono::milliseconds timeout) {
  GetLimits limits;
  limits.timeout = timeout;
  return limits;
}

// Waits for the coroutine to finish, so a `GetError` thrown inside it reaches the caller as an
// ordinary exception.
GetReply fetch(const std::string& url, GetLimits limits = {}) { return runtime::block_on(get(url, limits)); }

// The failure of a fetch that must fail.
GetError failure(const std::string& url, GetLimits limits = {}) {
  try {
    fetch(url, limits);
  } catch (const GetError& error) {
    return error;
  }
  // ADD_FAILURE records the failure but does not leave the function, so an error must still be
  // returned for the caller's checks to run on.
  ADD_FAILURE() << "the fetch of " << url << " succeeded";
  return GetError(GetError::Kind::Failed, "");
}

TEST(HttpGet, ReadsTheBodyWhetherItHasALengthOrComesInChunks) {
  const std::string body(10'000, 'r');
  HttpServer server([&](const std::string& target) {
    return target == "/chunked" ? HttpServer::chunked(body) : HttpServer::body(body);
  });
  for (const char* target : {"/sized", "/chunked"}) {
    const auto reply = fetch(server.url(target));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, body) << target;
  }
}

TEST(HttpGet, TheBodyLimitIsInclusive) {
  const GetLimits limits = body_limit(5000);
  HttpServer server([](const std::string& target) {
    // The target sets framing and size separately: "/over-chunked" gives 5001 bytes in chunks,
    // while "/at" gives 5000 bytes with a length.
    const bool chunked = target.find("chunked") != std::string::npos;
    const std::size_t size = target.find("over") != std::string::npos ? 5001 : 5000;
    return chunked ? HttpServer::chunked(std::string(size, 'x')) : HttpServer::body(std::string(size, 'x'));
  });
  for (const char* target : {"/at", "/at-chunked"}) EXPECT_EQ(fetch(server.url(target), limits).body.size(), 5000u);
  for (const char* target : {"/over", "/over-chunked"}) {
    const auto error = failure(server.url(target), limits);
    // A chunked reply announces no total size, so its excess shows only while reading. Both
    // framings must still end with the same kind and text.
    EXPECT_EQ(error.kind(), GetError::Kind::TooLarge) << target;
    EXPECT_STREQ(error.what(), "the body is larger than 5000 bytes");
  }
}

TEST(HttpGet, ErrorStatusesFailWithTheStatusAndOthersAreRead) {
  HttpServer server([](const std::string& target) {
    if (target == "/missing") return HttpServer::status(404, "Not Found", "no");
    if (target == "/broken") return HttpServer::status(500, "Internal Server Error");
    // 203 is a success status other than 200, so this case shows that the body is read for more
    // than a plain 200.
    return HttpServer::status(203, "Non-Authoritative Information", "yes");
  });
  auto error = failure(server.url("/missing"));
  EXPECT_EQ(error.kind(), GetError::Kind::Status);
  EXPECT_STREQ(error.what(), "HTTP status 404 Not Found");
  EXPECT_STREQ(failure(server.url("/broken")).what(), "HTTP status 500 Internal Server Error");
  const auto reply = fetch(server.url("/other"));
  EXPECT_EQ(reply.status, 203u);
  EXPECT_EQ(reply.body, "yes");
}

TEST(HttpGet, FollowsFiveRedirectsButNotSix) {
  // /hop/N redirects to /hop/N-1, alternating absolute and relative locations, until /hop/0 answers.
  std::string base;
  // `base` is captured by reference because the server's URL is known only once it is running. It
  // must be assigned before the first fetch, since the handler reads it on odd hops.
  HttpServer server([&](const std::string& target) {
    // "/hop/" is five characters long, so `substr(5)` leaves the number: "/hop/5" gives 5.
    const int n = std::stoi(target.substr(5));
    if (n == 0) return HttpServer::body("arrived");
    const std::string next = "/hop/" + std::to_string(n - 1);
    return HttpServer::redirect(n % 2 ? 302 : 308, n % 2 ? base + next : next);
  });
  base = server.url("");
  // From 5 the hops are 5 to 4, 4 to 3, 3 to 2, 2 to 1 and 1 to 0, exactly five redirects.
  // Starting at 6 needs one more.
  EXPECT_EQ(fetch(server.url("/hop/5")).body, "arrived");
  const auto error = failure(server.url("/hop/6"));
  EXPECT_EQ(error.kind(), GetError::Kind::Failed);
  EXPECT_STREQ(error.what(), "too many redirects");
}

// An HTTPS server on 127.0.0.1 that answers its one connection with a redirect to `location`.
class TlsRedirectServer {
 public:
  TlsRedirectServer(const testing::TlsFiles& files, std::string location) : location_(std::move(location)) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(context_, files.certificate.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_, files.key.c_str(), SSL_FILETYPE_PEM);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // The port was left at zero, so the system chose a free one in `bind`. `getsockname` reads it
    // back, in network byte order.
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 1);
    // Started last, because the thread uses the context, the listener and the location. A client
    // that connects before `accept` runs waits in the listen queue.
    thread_ = std::thread([this] { answer_one(); });
  }
  // On Linux the shutdown wakes an `accept` still waiting when no client ever came; without it the
  // join could hang. The listener and the context are released only after the join, since the
  // thread uses both.
  ~TlsRedirectServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }
  std::string url(std::string_view target) const {
    // The host is the name localhost, not the address, because the certificate is issued for that
    // name.
    return "https://localhost:" + std::to_string(port_) + std::string(target);
  }

 private:
  void answer_one() {
    const int connection = ::accept(listener_, nullptr, nullptr);
    // Negative when the destructor shut the listener down before a client arrived.
    if (connection < 0) return;
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, connection);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[1024];
      // The request may arrive in several pieces, so the blank line that ends its headers is
      // searched for in everything received so far.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int got = SSL_read(ssl, buffer, sizeof(buffer));
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      const std::string reply = "HTTP/1.1 302 Found\r\nLocation: " + location_ +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    // `SSL_set_fd` leaves the descriptor with the caller, so freeing the SSL object does not close
    // it and the close below is needed.
    SSL_free(ssl);
    ::close(connection);
  }

  std::string location_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HttpGet, ARedirectFromHttpsToHttpIsRefused) {
  testing::TempDir folder;
  const auto files = testing::make_localhost_certificate(folder.path());
  // Read when the first TLS connection of this program is made.
  ::setenv("SSL_CERT_FILE", files.certificate.c_str(), 1);
  // Would answer normally if the redirect were followed, so a missing refusal shows up as a
  // successful fetch.
  HttpServer plain([](const std::string&) { return HttpServer::body("downgraded"); });
  TlsRedirectServer secure(files, plain.url("/relays.json"));
  const auto error = failure(secure.url("/relays.json"));
  EXPECT_EQ(error.kind(), GetError::Kind::Failed);
  EXPECT_EQ(std::string(error.what()), "refused a redirect from https to http: " + plain.url("/relays.json"));
  // The refusal must come before any request is sent: the plain server has seen no target at all.
  EXPECT_TRUE(plain.targets().empty());
}

TEST(HttpGet, AServerThatNeverAnswersFailsAtTheTimeLimit) {
  HttpServer server([](const std::string&) { return HttpServer::stall(); });
  const auto error = failure(server.url("/"), time_limit(std::chrono::milliseconds(200)));
  EXPECT_EQ(error.kind(), GetError::Kind::Failed);
  EXPECT_STREQ(error.what(), "no complete answer within 200 ms");
}

TEST(HttpGet, UnusableUrlsAndRefusedConnectionsFail) {
  EXPECT_STREQ(failure("ftp://127.0.0.1/x").what(), "unsupported URL scheme ftp");
  EXPECT_STREQ(failure("not a url").what(), "invalid URL: relative URL without a base");
  // Nothing listens on this port, so the failure comes from connecting and carries the system's
  // own text.
  const auto refused = failure("http://127.0.0.1:" + std::to_string(HttpServer::closed_port()) + "/");
  EXPECT_EQ(refused.kind(), GetError::Kind::Failed);
  EXPECT_STREQ(refused.what(), "Connection refused");
}

}  // namespace
}  // namespace vortan::http
