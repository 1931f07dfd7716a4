// A small HTTP(S) client for fetching one document by GET: redirects followed up to a limit, one
// time limit for the whole fetch (redirects included), a cap on the body's size, TLS checked
// against the system's certificate store with the host name verified. No connection is kept
// between fetches. Safe to call from any task on any executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "base/runtime/task.hpp"

namespace vortan::http {

struct GetLimits {
  std::chrono::milliseconds timeout{20'000};  // from the first connection until the body is read
  std::size_t max_body_bytes = 1024 * 1024;    // a body of exactly this size is still read
  unsigned max_redirects = 5;
};

// Why a fetch failed, with a message fit to follow "Cannot download {url}: ".
class GetError : public std::runtime_error {
 public:
  enum class Kind {
    Failed,    // the URL, connection, TLS, time limit, redirects or the reading of the reply
    Status,    // the server answered with a status from 400 to 599
    TooLarge,  // the body is larger than the limit
  };

  GetError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

struct GetReply {
  unsigned status = 0;  // any status below 400 but a followed redirect
  std::string body;
};

// Fetches the http or https URL. Throws GetError. Cancelling the caller abandons the fetch.
runtime::Task<GetReply> get(std::string url, GetLimits limits = {});

}  // namespace vortan::http
