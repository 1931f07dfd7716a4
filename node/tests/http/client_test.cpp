#include "http/client.hpp"

#include <gtest/gtest.h>

#include "base/runtime/runtime.hpp"
#include "support/http_server.hpp"

namespace vortan::http {
namespace {

using testing::HttpServer;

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

GetReply fetch(const std::string& url, GetLimits limits = {}) { return runtime::block_on(get(url, limits)); }

// The failure of a fetch that must fail.
GetError failure(const std::string& url, GetLimits limits = {}) {
  try {
    fetch(url, limits);
  } catch (const GetError& error) {
    return error;
  }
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
    const bool chunked = target.find("chunked") != std::string::npos;
    const std::size_t size = target.find("over") != std::string::npos ? 5001 : 5000;
    return chunked ? HttpServer::chunked(std::string(size, 'x')) : HttpServer::body(std::string(size, 'x'));
  });
  for (const char* target : {"/at", "/at-chunked"}) EXPECT_EQ(fetch(server.url(target), limits).body.size(), 5000u);
  for (const char* target : {"/over", "/over-chunked"}) {
    const auto error = failure(server.url(target), limits);
    EXPECT_EQ(error.kind(), GetError::Kind::TooLarge) << target;
    EXPECT_STREQ(error.what(), "the body is larger than 5000 bytes");
  }
}

TEST(HttpGet, ErrorStatusesFailWithTheStatusAndOthersAreRead) {
  HttpServer server([](const std::string& target) {
    if (target == "/missing") return HttpServer::status(404, "Not Found", "no");
    if (target == "/broken") return HttpServer::status(500, "Internal Server Error");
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
  HttpServer server([&](const std::string& target) {
    const int n = std::stoi(target.substr(5));
    if (n == 0) return HttpServer::body("arrived");
    const std::string next = "/hop/" + std::to_string(n - 1);
    return HttpServer::redirect(n % 2 ? 302 : 308, n % 2 ? base + next : next);
  });
  base = server.url("");
  EXPECT_EQ(fetch(server.url("/hop/5")).body, "arrived");
  const auto error = failure(server.url("/hop/6"));
  EXPECT_EQ(error.kind(), GetError::Kind::Failed);
  EXPECT_STREQ(error.what(), "too many redirects");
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
  const auto refused = failure("http://127.0.0.1:" + std::to_string(HttpServer::closed_port()) + "/");
  EXPECT_EQ(refused.kind(), GetError::Kind::Failed);
  EXPECT_STREQ(refused.what(), "Connection refused");
}

}  // namespace
}  // namespace vortan::http
