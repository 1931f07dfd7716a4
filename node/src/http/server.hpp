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
// Looks at a request's head (its body not read yet, and empty here) before the body is read: a
// reply refuses the request at once, and the connection closes without reading the body.
using HeadGuard = std::function<std::optional<ServerReply>(const ServerRequest& head, const PathParams& params)>;

// What a route's guard made of a request's head.
struct HeadVerdict {
  std::optional<ServerReply> refusal;
  bool proven = false;  // a guard let the head through: the client has shown what the route asks for
};

class Router {
 public:
  // `pattern` is a path of "/"-separated segments, each a literal or "{name}", which matches any
  // one non-empty segment.
  void add(std::string method, std::string_view pattern, RouteHandler handler, HeadGuard guard = {});

  // The guard's verdict on the head of a request for the route it names; nothing refused and
  // nothing proven for a route without a guard or a head that names no route.
  HeadVerdict check_head(const ServerRequest& head) const;

  // The reply of the route that matches the request's path and method: 404 when no pattern
  // matches the path, 405 when one does but for other methods, 400 for a parameter with a broken
  // percent escape. A handler's exception becomes 500.
  runtime::Task<ServerReply> route(ServerRequest request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    RouteHandler handler;
    HeadGuard guard;
  };
  std::vector<Route> routes_;
};

struct ServerLimits {
  std::size_t max_body_bytes = 2'097'152;  // a longer body is refused with 413
  // Connections held at once. All clients of the loopback port come from the one address, so this
  // is the cap per source too; to keep room for the clients that hold what a route asks for (the
  // token), a connection beyond the cap takes the place of the oldest one that has shown nothing
  // and is not being answered, and is closed at once when there is none.
  std::size_t max_connections = 64;
  // For the whole head of a request, counted from when the connection waits for it (for a
  // kept-alive connection, from the first byte of its next request): a head that trickles in is cut
  // when it passes.
  std::chrono::milliseconds head_timeout{5'000};
  // How long a kept-alive connection may wait, after a reply, for the first byte of its next
  // request. Each reply announces half of it (Keep-Alive: timeout=...), so that a client lets the
  // connection go well before the server cuts it and never sends a request into the cut.
  std::chrono::milliseconds keep_alive_idle{60'000};
  // For reading a request's body and for writing one reply.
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
