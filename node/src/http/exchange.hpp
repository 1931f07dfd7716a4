// The node's one HTTP/1.1 client layer: a request and its reply over a connection of our own (name
// resolution, TCP, and for https TLS checked against the system's certificate store with the host
// name verified and sent as the server name), under a deadline and a cap on the body's size.
// `exchange` uses a fresh connection per request; `ConnectionPool` keeps connections to one origin
// alive between requests. Beast and Asio's networking stay behind this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/task.hpp"
#include "base/url.hpp"

namespace vortan::http {

// Where requests go: the scheme's security, the host and the port of an http or https URL.
struct Origin {
  bool tls = false;
  std::string host;  // as the URL writes it: an IPv6 host keeps its brackets
  std::uint16_t port = 0;

  // Requires: the URL's scheme is "http" or "https" and it has a host.
  static Origin of(const url::Url& url);

  // The host without the brackets of an IPv6 address, for name resolution and certificate checks.
  std::string connect_host() const;
  // The host, then ":port" unless the port is the scheme's default.
  std::string host_header() const;
};

// The URL's path and query, as a request line names them.
std::string request_target(const url::Url& url);

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string target = "/";
  // Sent beside Host (and Content-Length when there is a body).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ReplyHead {
  unsigned status = 0;
  std::string reason;
  std::optional<std::string> location;
  // The Retry-After header as the server wrote it, for a refusal that says when to come back.
  std::optional<std::string> retry_after;
};

struct Reply {
  ReplyHead head;
  std::string body;  // empty when the body was left unread
};

struct ExchangeLimits {
  std::chrono::steady_clock::time_point deadline;  // for everything from name resolution to the body's end
  std::size_t max_body_bytes = 0;                  // a body of exactly this size is still read
  // Decides from the head whether the body is read at all; without it every body is. A body left
  // unread is not held to the cap, so a caller can let the status decide before the size does.
  std::function<bool(const ReplyHead&)> read_body;
};

// Why an exchange failed. A cancellation of the caller is not one of these: it passes as the
// runtime's operation_aborted.
class ExchangeError : public std::runtime_error {
 public:
  enum class Stage { Resolve, Connect, Handshake, Transfer };
  enum class Kind {
    Failed,    // what() is the networking's own text, such as "Connection refused"
    TimedOut,  // the deadline passed
    TooLarge,  // the body is larger than the cap (declared or as it arrived)
    CutShort,  // the head arrived, then the connection ended before the body did
  };

  ExchangeError(Stage stage, Kind kind, const std::string& message)
      : std::runtime_error(message), stage_(stage), kind_(kind) {}
  Stage stage() const noexcept { return stage_; }
  Kind kind() const noexcept { return kind_; }

 private:
  Stage stage_;
  Kind kind_;
};

// "30 s" for whole seconds, else "200 ms": how failure texts name a time limit.
std::string duration_text(std::chrono::milliseconds duration);

// One request on a new connection, closed after the reply. Throws ExchangeError; cancelling the
// caller abandons the exchange. Runs on a strand of the caller's executor.
runtime::Task<Reply> exchange(Origin origin, Request request, ExchangeLimits limits);

// Connections to one origin kept alive between exchanges (at most `max_idle` of them idle). They
// live on one process-wide thread, so that a kept connection never belongs to a caller's
// short-lived io_context. Safe to use from any thread and any executor; copies share the pool.
class ConnectionPool {
 public:
  explicit ConnectionPool(Origin origin, std::size_t max_idle = 8);

  // One exchange on an idle connection when there is one, else on a new one; an idle connection
  // the server has closed since is replaced once, within the same deadline. A connection goes back
  // to the pool only after a complete 2xx reply that the server lets stay open. Throws
  // ExchangeError; cancelling the caller abandons the exchange and its connection.
  runtime::Task<Reply> exchange(Request request, ExchangeLimits limits) const;

  const Origin& origin() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vortan::http
