// Every Beast instantiation of the node's HTTP clients is in this file: the relay list's GET and
// the chain's JSON-RPC reach the network only through the interface in exchange.hpp.
#include "http/exchange.hpp"
#include "http/tls.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <variant>

namespace vortan::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using runtime::Task;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Stage = ExchangeError::Stage;
using Kind = ExchangeError::Kind;

Origin Origin::of(const url::Url& url) {
  Origin origin;
  origin.tls = url.scheme == "https";
  origin.host = url.host;
  origin.port = url.port.value_or(origin.tls ? 443 : 80);
  return origin;
}

std::string Origin::connect_host() const {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

std::string Origin::host_header() const {
  return port == (tls ? 443 : 80) ? host : host + ":" + std::to_string(port);
}

std::string request_target(const url::Url& url) {
  std::string target = url.path.empty() ? "/" : url.path;
  if (url.query) target += "?" + *url.query;
  return target;
}

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

namespace {

// One client context for the process: the system's certificate store is loaded once, and OpenSSL
// lets any number of connections share a configured context.
asio::ssl::context& tls_context() {
  static asio::ssl::context context = tls::client_context();
  return context;
}

// The one thread on which every pooled connection of the process lives, whichever executor its
// caller runs on.
class IoThread {
 public:
  IoThread() : guard_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    context_.stop();
    thread_.join();
  }
  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

asio::io_context& pool_io() {
  static IoThread thread;
  return thread.context();
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct Connection {
  template <class Stream, class... Args>
  explicit Connection(std::in_place_type_t<Stream> type, Args&&... args) : stream(type, std::forward<Args>(args)...) {}

  std::variant<PlainStream, TlsStream> stream;
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, stream);
  }
};

// A failure of the networking at a stage, or the caller's cancellation passed on unchanged.
[[noreturn]] void fail(Stage stage, const boost::system::error_code& code, bool timer_fired = false) {
  if (code == beast::error::timeout || timer_fired) throw ExchangeError(stage, Kind::TimedOut, "the deadline passed");
  if (code == bhttp::error::body_limit) throw ExchangeError(stage, Kind::TooLarge, code.message());
  if (code == asio::error::operation_aborted) throw boost::system::system_error(code);
  throw ExchangeError(stage, Kind::Failed, code.message());
}

// What a server that closed a kept-alive connection since its last reply leaves the next request.
bool stale_connection(const boost::system::error_code& code) {
  return code == bhttp::error::end_of_stream || code == asio::error::eof || code == asio::error::connection_reset ||
         code == asio::error::broken_pipe || code == asio::ssl::error::stream_truncated;
}

// Name resolution has no time limit of its own: a timer cancels it at the deadline. Requires: the
// caller's executor runs one handler at a time (a strand or a one-thread context).
Task<tcp::resolver::results_type> resolve(const Origin& origin, SteadyClock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(executor);
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer timer(executor, deadline);
  auto expired = [resolver, fired](const boost::system::error_code& code) {
    if (code) return;
    *fired = true;
    resolver->cancel();
  };
  timer.async_wait(std::move(expired));
  boost::system::error_code error;
  auto results = co_await resolver->async_resolve(origin.connect_host(), std::to_string(origin.port),
                                                  asio::redirect_error(asio::use_awaitable, error));
  timer.cancel();
  if (error || *fired) fail(Stage::Resolve, error, *fired);
  co_return results;
}

Task<std::unique_ptr<Connection>> connect(const Origin& origin, SteadyClock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  const auto endpoints = co_await resolve(origin, deadline);
  auto connection = origin.tls ? std::make_unique<Connection>(std::in_place_type<TlsStream>, executor, tls_context())
                               : std::make_unique<Connection>(std::in_place_type<PlainStream>, executor);
  auto& lowest = connection->lowest();
  lowest.expires_at(deadline);
  boost::system::error_code error;
  co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, error));
  if (error) fail(Stage::Connect, error);
  auto* secure = std::get_if<TlsStream>(&connection->stream);
  if (!secure) co_return connection;
  if (!tls::prepare_client(*secure, origin.connect_host())) {
    throw ExchangeError(Stage::Handshake, Kind::Failed, "cannot set the TLS server name");
  }
  co_await secure->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, error));
  if (error) fail(Stage::Handshake, error);
  co_return connection;
}

bhttp::request<bhttp::string_body> message_of(const Origin& origin, const Request& request) {
  bhttp::request<bhttp::string_body> message(request.method == Method::Post ? bhttp::verb::post : bhttp::verb::get,
                                             request.target, 11);
  message.set(bhttp::field::host, origin.host_header());
  for (const auto& [name, value] : request.headers) message.set(name, value);
  message.body() = request.body;
  message.prepare_payload();
  return message;
}

ReplyHead head_of(const bhttp::response<bhttp::string_body>& response) {
  ReplyHead head{.status = response.result_int(), .reason = std::string(response.reason()), .location = std::nullopt};
  const auto location = response.find(bhttp::field::location);
  if (location != response.end()) head.location = std::string(location->value());
  return head;
}

// The reply on an open connection; Beast's failures are thrown as they are. `reusable` tells
// whether the connection may carry another request.
template <class Stream>
Task<Reply> transfer(Stream& stream, beast::flat_buffer& buffer, const bhttp::request<bhttp::string_body>& message,
                     const ExchangeLimits& limits, bool& reusable) {
  reusable = false;
  co_await bhttp::async_write(stream, message, asio::use_awaitable);
  bhttp::response_parser<bhttp::string_body> parser;
  // The caller may decide on the head before any size limit applies.
  parser.body_limit(boost::none);
  co_await bhttp::async_read_header(stream, buffer, parser, asio::use_awaitable);
  Reply reply{.head = head_of(parser.get()), .body = {}};
  if (limits.read_body && !limits.read_body(reply.head)) co_return reply;
  // A declared length is checked here; a body without one is checked as it arrives.
  const auto declared = parser.content_length();
  if (declared && *declared > limits.max_body_bytes) {
    throw boost::system::system_error(bhttp::error::body_limit);
  }
  parser.body_limit(limits.max_body_bytes);
  if (!parser.is_done()) co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
  reusable = parser.get().keep_alive() && reply.head.status >= 200 && reply.head.status < 300;
  reply.body = parser.release().body();
  co_return reply;
}

Task<Reply> transfer_on(Connection& connection, const bhttp::request<bhttp::string_body>& message,
                        const ExchangeLimits& limits, bool& reusable) {
  connection.lowest().expires_at(limits.deadline);
  if (auto* plain = std::get_if<PlainStream>(&connection.stream)) {
    co_return co_await transfer(*plain, connection.buffer, message, limits, reusable);
  }
  co_return co_await transfer(std::get<TlsStream>(connection.stream), connection.buffer, message, limits, reusable);
}

Task<Reply> exchange_once(Origin origin, Request request, ExchangeLimits limits) {
  auto connection = co_await connect(origin, limits.deadline);
  const auto message = message_of(origin, request);
  std::optional<boost::system::error_code> failure;
  try {
    bool reusable = false;
    co_return co_await transfer_on(*connection, message, limits, reusable);
  } catch (const boost::system::system_error& error) {
    failure = error.code();
  }
  fail(Stage::Transfer, *failure);
}

}  // namespace

Task<Reply> exchange(Origin origin, Request request, ExchangeLimits limits) {
  // On a strand of its own, so that the resolver's timer never runs beside the exchange.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto task = exchange_once(std::move(origin), std::move(request), std::move(limits));
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

struct ConnectionPool::State {
  Origin origin;
  std::size_t max_idle = 0;
  std::mutex idle_mutex;  // guards `idle`
  std::vector<std::unique_ptr<Connection>> idle;

  std::unique_ptr<Connection> take_idle() {
    std::lock_guard lock(idle_mutex);
    if (idle.empty()) return nullptr;
    auto connection = std::move(idle.back());
    idle.pop_back();
    return connection;
  }

  void put_idle(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(idle_mutex);
    if (idle.size() < max_idle) idle.push_back(std::move(connection));
  }

  // Runs on the pool's thread.
  Task<Reply> exchange(Request request, ExchangeLimits limits) {
    const auto message = message_of(origin, request);
    for (int attempt = 0;; ++attempt) {
      auto connection = take_idle();
      const bool reused = connection != nullptr;
      if (!connection) connection = co_await connect(origin, limits.deadline);
      boost::system::error_code failure;
      Reply reply;
      bool reusable = false;
      try {
        reply = co_await transfer_on(*connection, message, limits, reusable);
      } catch (const boost::system::system_error& error) {
        failure = error.code();
      }
      if (!failure) {
        if (reusable) put_idle(std::move(connection));
        co_return reply;
      }
      if (!(reused && attempt == 0 && stale_connection(failure))) fail(Stage::Transfer, failure);
    }
  }
};

namespace {

// Hands an exchange to the pool's thread and completes on the caller's executor. Cancelling the
// caller's wait cancels the exchange where it waits on the pool's thread.
struct PooledOp {
  runtime::detail::Completion<std::exception_ptr, Reply> handler;
  asio::any_io_executor work;
  asio::cancellation_slot caller_slot;
  asio::cancellation_signal signal;  // touched only on the pool's thread
};

struct PooledInitiation {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<ConnectionPool::State> state, Request request,
                  ExchangeLimits limits) const {
    auto op = std::make_shared<PooledOp>();
    op->work = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                            asio::execution::outstanding_work.tracked);
    op->caller_slot = asio::get_associated_cancellation_slot(handler);
    if (op->caller_slot.is_connected()) {
      op->caller_slot.assign([op](asio::cancellation_type type) {
        asio::post(pool_io(), [op, type] { op->signal.emit(type); });
      });
    }
    op->handler = runtime::detail::erase_handler<std::exception_ptr, Reply>(std::move(handler));
    auto start = [op, state = std::move(state), request = std::move(request), limits = std::move(limits)]() mutable {
      auto finish = [op](std::exception_ptr error, Reply reply) {
        auto executor = std::move(op->work);
        asio::post(executor, [op, error, reply = std::move(reply)]() mutable {
          if (op->caller_slot.is_connected()) op->caller_slot.clear();
          op->handler(error, std::move(reply));
        });
      };
      auto task = state->exchange(std::move(request), std::move(limits));
      asio::co_spawn(pool_io(), std::move(task), asio::bind_cancellation_slot(op->signal.slot(), std::move(finish)));
    };
    asio::post(pool_io(), std::move(start));
  }
};

}  // namespace

ConnectionPool::ConnectionPool(Origin origin, std::size_t max_idle) : state_(std::make_shared<State>()) {
  state_->origin = std::move(origin);
  state_->max_idle = max_idle;
}

const Origin& ConnectionPool::origin() const { return state_->origin; }

Task<Reply> ConnectionPool::exchange(Request request, ExchangeLimits limits) const {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Reply)>(
      PooledInitiation{}, asio::use_awaitable, state_, std::move(request), std::move(limits));
}

}  // namespace vortan::http
