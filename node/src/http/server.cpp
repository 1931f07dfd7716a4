// The serving half of the control port's server: the listener, one coroutine per connection on a
// strand of its own, and the graceful stop.
#include "http/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "base/platform/descriptors.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/wait_list.hpp"
#include "base/sentences.hpp"

namespace vortan::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using runtime::Task;

namespace {

struct ServedConnection {
  explicit ServedConnection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Set on the connection's strand, read by the accept loop.
  std::atomic<bool> busy{false};     // a request is being handled
  std::atomic<bool> proven{false};   // a route's guard let one of its heads through
  std::atomic<bool> evicted{false};  // cut to make room for a newcomer; no longer counts
};

}  // namespace

struct Server::State {
  State(asio::any_io_executor executor, ServerLimits server_limits)
      : acceptor(executor), limits(server_limits) {}

  tcp::acceptor acceptor;
  ServerLimits limits;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::shared_ptr<runtime::WaitCore> core = runtime::make_wait_core();
  std::list<std::shared_ptr<ServedConnection>> connections;  // guarded by core->mutex
};

namespace {

ServerRequest head_of(const bhttp::request<bhttp::string_body>& message) {
  ServerRequest head;
  head.method = std::string(message.method_string());
  head.target = std::string(message.target());
  for (const auto& field : message) head.headers.emplace_back(field.name_string(), field.value());
  return head;
}

ServerRequest request_of(bhttp::request<bhttp::string_body>&& message) {
  ServerRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
  request.body = std::move(message.body());
  return request;
}

bhttp::response<bhttp::string_body> response_of(ServerReply reply, unsigned version) {
  bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(reply.status), version};
  for (auto& [name, value] : reply.headers) response.set(name, value);
  response.body() = std::move(reply.body);
  response.prepare_payload();
  return response;
}

// A refusal of the request's bytes themselves, after which the connection closes.
ServerReply refusal_of(const boost::system::error_code& error) {
  if (error == bhttp::error::body_limit) return ServerReply::text(413, "Failed to buffer the request body: length limit exceeded");
  if (error == bhttp::error::header_limit) return ServerReply::text(431, "Request header fields too large");
  return ServerReply::text(400, "Bad request");
}

bool connection_gone(const boost::system::error_code& error) {
  return error == bhttp::error::end_of_stream || error == beast::error::timeout ||
         error == asio::error::operation_aborted || error == asio::error::connection_reset ||
         error == asio::error::eof || error == bhttp::error::partial_message;
}

Task<void> write_reply(ServedConnection& connection, const ServerLimits& limits, ServerReply reply, unsigned version,
                       bool keep_alive, boost::system::error_code& error) {
  auto response = response_of(std::move(reply), version);
  response.keep_alive(keep_alive);
  if (keep_alive) {
    const auto announced = std::chrono::duration_cast<std::chrono::seconds>(limits.keep_alive_idle / 2);
    response.set(bhttp::field::keep_alive, "timeout=" + std::to_string(std::max<std::int64_t>(1, announced.count())));
  }
  connection.stream.expires_after(limits.io_timeout);
  co_await bhttp::async_write(connection.stream, response, asio::redirect_error(asio::use_awaitable, error));
}

// Between two requests a kept-alive connection waits for the first byte of the next one within the
// idle limit that its replies announce; the head's own deadline runs from that byte. False when the
// client went, stayed idle too long, or the connection was cut.
Task<bool> next_request_begins(ServedConnection& connection, beast::flat_buffer& buffer, const ServerLimits& limits) {
  constexpr std::size_t kFirstRead = 4096;
  if (buffer.size() > 0) co_return true;  // pipelined: the next request is already here
  connection.stream.expires_after(limits.keep_alive_idle);
  boost::system::error_code error;
  const std::size_t read = co_await connection.stream.async_read_some(buffer.prepare(kFirstRead),
                                                                      asio::redirect_error(asio::use_awaitable, error));
  buffer.commit(read);
  co_return !error && read > 0;
}

Task<void> serve_connection(std::shared_ptr<Server::State> state, std::shared_ptr<ServedConnection> connection,
                            std::shared_ptr<const Router> router) {
  beast::flat_buffer buffer;
  bool replied = false;
  while (!state->stopping.load() && !connection->evicted.load()) {
    if (replied && !co_await next_request_begins(*connection, buffer, state->limits)) break;
    replied = true;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(state->limits.max_body_bytes);
    boost::system::error_code error;
    // The head comes whole within its deadline; the route's guard sees it before any byte of the
    // body is read.
    connection->stream.expires_after(state->limits.head_timeout);
    co_await bhttp::async_read_header(connection->stream, buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, error));
    if (!error) {
      auto verdict = router->check_head(head_of(parser.get()));
      if (verdict.refusal) {
        connection->busy = true;
        boost::system::error_code ignored;
        co_await write_reply(*connection, state->limits, std::move(*verdict.refusal), parser.get().version(), false,
                             ignored);
        connection->busy = false;
        break;
      }
      if (verdict.proven) connection->proven = true;
      if (!parser.is_done()) {
        connection->stream.expires_after(state->limits.io_timeout);
        co_await bhttp::async_read(connection->stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
      }
    }
    if (error) {
      if (!connection_gone(error)) {
        boost::system::error_code ignored;
        co_await write_reply(*connection, state->limits, refusal_of(error), 11, false, ignored);
      }
      break;
    }
    connection->busy = true;
    auto message = parser.release();
    const unsigned version = message.version();
    const bool keep_alive = message.keep_alive();
    auto reply = co_await router->route(request_of(std::move(message)));
    co_await write_reply(*connection, state->limits, std::move(reply), version,
                         keep_alive && !state->stopping.load(), error);
    connection->busy = false;
    if (error || !keep_alive) break;
  }
  boost::system::error_code ignored;
  connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  connection->stream.socket().close(ignored);
  std::lock_guard held(state->core->mutex);
  state->connections.remove(connection);
  state->core->wake_all();
}

// Runs on each connection's strand: a connection waiting for its next request is cut off; one
// handling a request closes after its reply.
void stop_connections(const std::shared_ptr<Server::State>& state) {
  std::lock_guard held(state->core->mutex);
  for (const auto& connection : state->connections) {
    asio::dispatch(connection->stream.get_executor(), [connection] {
      if (!connection->busy) connection->stream.cancel();
    });
  }
}

// The next connection, marked close-on-exec by the accept itself: Asio's accept does not ask for
// it, and a child started between an accept and a later mark would inherit the connection. A
// connection gone before it is taken is waited past. Requires: the acceptor is non-blocking.
Task<tcp::socket> accept_own(tcp::acceptor& acceptor, const asio::strand<asio::any_io_executor>& strand,
                             boost::system::error_code& error) {
  tcp::socket socket(strand);
  while (true) {
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return socket;
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      socket.assign(acceptor.local_endpoint(error).protocol(), fd, error);
      if (error) ::close(fd);
      co_return socket;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) continue;
    error.assign(errno, boost::system::system_category());
    co_return socket;
  }
}

// Accepts until it is cancelled; a connection beyond the cap is closed at once. A refused accept
// (no descriptor left, EMFILE) leaves the connection waiting in the backlog, so retrying at once
// would spin: the listener rests for a pause that doubles up to a second, until an accept passes.
Task<void> accept_connections(std::shared_ptr<Server::State> state, std::shared_ptr<const Router> router,
                              asio::any_io_executor executor) {
  constexpr std::chrono::milliseconds kFirstPause{10};
  constexpr std::chrono::milliseconds kLongestPause{1000};
  std::chrono::milliseconds pause = kFirstPause;
  asio::steady_timer rest(executor);
  while (true) {
    auto strand = asio::make_strand(executor);
    boost::system::error_code error;
    tcp::socket socket = co_await accept_own(state->acceptor, strand, error);
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      rest.expires_after(pause);
      co_await rest.async_wait(asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::operation_aborted) co_return;
      pause = std::min(2 * pause, kLongestPause);
      continue;
    }
    pause = kFirstPause;
    auto connection = std::make_shared<ServedConnection>(std::move(socket));
    {
      std::lock_guard held(state->core->mutex);
      const auto counted = static_cast<std::size_t>(std::count_if(
          state->connections.begin(), state->connections.end(), [](const auto& one) { return !one->evicted.load(); }));
      if (counted >= state->limits.max_connections) {
        // The oldest connection that has shown nothing and is not being answered makes room.
        const auto victim = std::find_if(state->connections.begin(), state->connections.end(), [](const auto& one) {
          return !one->evicted.load() && !one->proven.load() && !one->busy.load();
        });
        if (victim == state->connections.end()) {
          boost::system::error_code ignored;
          connection->stream.socket().close(ignored);
          continue;
        }
        (*victim)->evicted = true;
        asio::dispatch((*victim)->stream.get_executor(), [cut = *victim] {
          if (!cut->busy.load()) cut->stream.cancel();
        });
      }
      state->connections.push_back(connection);
    }
    asio::co_spawn(strand, serve_connection(state, connection, router), asio::detached);
  }
}

}  // namespace

Server::Server(asio::any_io_executor executor, std::uint16_t port, ServerLimits limits)
    : state_(std::make_shared<State>(executor, limits)) {
  try {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    std::error_code refused;
    const int descriptor = platform::open_own_socket(endpoint.protocol().family(), SOCK_STREAM, IPPROTO_TCP, refused);
    if (descriptor < 0) throw boost::system::system_error(refused.value(), boost::system::generic_category());
    boost::system::error_code error;
    state_->acceptor.assign(endpoint.protocol(), descriptor, error);
    if (error) {
      ::close(descriptor);
      throw boost::system::system_error(error);
    }
    state_->acceptor.native_non_blocking(true);
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& error) {
    throw NodeError::network(sentence::fill(sentence::kControlPortNotOpened, {error.code().message()}));
  }
}

Server::~Server() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

std::uint16_t Server::port() const { return state_->port; }

std::size_t Server::open_connections() const {
  std::lock_guard held(state_->core->mutex);
  return state_->connections.size();
}

Task<void> Server::serve(Router router, runtime::CancelToken stop) {
  auto state = state_;
  const auto shared_router = std::make_shared<const Router>(std::move(router));
  const auto executor = co_await asio::this_coro::executor;
  co_await runtime::race(accept_connections(state, shared_router, executor), stop.cancelled());
  state->stopping.store(true);
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
  stop_connections(state);
  std::unique_lock held(state->core->mutex);
  while (!state->connections.empty()) {
    co_await state->core->park(std::move(held));
    held = std::unique_lock(state->core->mutex);
  }
}

}  // namespace vortan::http
