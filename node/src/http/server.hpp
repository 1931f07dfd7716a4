// The control port's HTTP/1.1 server: a router of methods and path patterns with one-segment
// parameters, served on 127.0.0.1 only, with bodies read whole up to a limit, a cap on the
// connections held at once and a time limit on reading each request, and a graceful stop (no new
// connections, requests being handled still get their replies). Beast and Asio's networking stay
// inside server.cpp.
//
// A Router is immutable once served. A Server is used by one serving task; its port and its
// connection count may be read from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime/cancel.hpp"
#include "base/runtime/task.hpp"

namespace vortan::http {

struct ServerRequest {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent, names as sent
  std::string body;

  // The first value of the header, the name compared ignoring ASCII case; none when absent.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct ServerReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // A plain-text reply ("text/plain; charset=utf-8").
  static ServerReply text(unsigned status, std::string body);
  // A 200 reply of an HTML document ("text/html; charset=utf-8").
  static ServerReply html(std::string body);
  // A reply without a body.
  static ServerReply empty(unsigned status);
  // Sets the header, replacing one of the same name (ASCII case ignored).
  void set_header(std::string name, std::string value);
};

// Path parameters, percent-decoded, in the order of the pattern's "{name}" segments.
using PathParams = std::vector<std::string>;
using RouteHandler = std::function<runtime::Task<ServerReply>(ServerRequest request, PathParams params)>;

class Router {
 public:
  // `pattern` is a path of "/"-separated segments, each a literal or "{name}", which matches any
  // one non-empty segment.
  void add(std::string method, std::string_view pattern, RouteHandler handler);

  // The reply of the route that matches the request's path and method: 404 when no pattern
  // matches the path, 405 when one does but for other methods, 400 for a parameter with a broken
  // percent escape. A handler's exception becomes 500.
  runtime::Task<ServerReply> route(ServerRequest request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  std::vector<Route> routes_;
};

struct ServerLimits {
  std::size_t max_body_bytes = 2'097'152;  // a longer body is refused with 413
  // Connections held at once; a connection beyond them is closed as soon as it is accepted. All
  // clients of the loopback port come from the one address, so this is the cap per source too.
  std::size_t max_connections = 64;
  // For reading one request (head and body) and for writing one reply; an idle kept-alive
  // connection is closed when it passes.
  std::chrono::milliseconds io_timeout{30'000};
};

class Server {
 public:
  // Binds 127.0.0.1 at `port` (0: the system chooses). Throws NodeError::Network "Could not open
  // the local control port: " and the system's text.
  Server(boost::asio::any_io_executor executor, std::uint16_t port, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port.
  std::uint16_t port() const;
  std::size_t open_connections() const;

  // Serves until `stop` fires, then closes the listener and idle connections, lets the requests
  // being handled finish with their replies, and returns once every connection is closed.
  // Requires: called once.
  runtime::Task<void> serve(Router router, runtime::CancelToken stop);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vortan::http
