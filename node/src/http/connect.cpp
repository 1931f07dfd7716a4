// Every instantiation of Asio's sockets and of OpenSSL's stream for the node's clients is here;
// Beast's HTTP (transfer.cpp) and the relay client's WebSocket are compiled once, over the
// Connection both kinds of stream implement.
#include "http/connect.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "http/failure.hpp"
#include "http/tls.hpp"

namespace vortan::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using runtime::Task;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Stage = ExchangeError::Stage;

// One client context for the process: the system's certificate store is loaded once, and OpenSSL
// lets any number of connections share a configured context.
asio::ssl::context& tls_context() {
  static asio::ssl::context context = tls::client_context();
  return context;
}

// A connection over Beast's TCP stream, or over TLS on one.
template <class Stream>
class StreamConnection final : public Connection {
 public:
  explicit StreamConnection(const asio::any_io_executor& executor)
    requires std::is_same_v<Stream, beast::tcp_stream>
      : stream(executor) {}
  // Over the process's TLS context, or over `own_context` when given.
  StreamConnection(const asio::any_io_executor& executor, std::unique_ptr<asio::ssl::context> own_context)
      : own_context_(std::move(own_context)), stream(executor, own_context_ ? *own_context_ : tls_context()) {}

  executor_type get_executor() override { return stream.get_executor(); }
  void expires_at(SteadyClock::time_point deadline) override { beast::get_lowest_layer(stream).expires_at(deadline); }
  void expires_never() override { beast::get_lowest_layer(stream).expires_never(); }
  void close() override { beast::close_socket(beast::get_lowest_layer(stream)); }

 private:
  // Made before the stream that uses it and destroyed after it.
  std::unique_ptr<asio::ssl::context> own_context_;

 public:
  Stream stream;

 protected:
  void read_some(const MutableBuffers& buffers, Handler handler) override {
    stream.async_read_some(buffers, std::move(handler));
  }
  void write_some(const ConstBuffers& buffers, Handler handler) override {
    stream.async_write_some(buffers, std::move(handler));
  }
  void teardown(beast::role_type role, TeardownHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream, std::move(handler));
  }
};

using PlainConnection = StreamConnection<beast::tcp_stream>;
using TlsConnection = StreamConnection<beast::ssl_stream<beast::tcp_stream>>;

[[noreturn]] void fail_stage(Stage stage, const boost::system::error_code& code, bool timer_fired = false) {
  const bool deadline_passed = timer_fired || code == beast::error::timeout;
  throw ConnectError(stage, code, deadline_passed, deadline_passed ? "the deadline passed" : code.message());
}

// Points the abort, if any, at what ends the stage under way, and at nothing once it is over.
class AbortableStage {
 public:
  AbortableStage(ConnectAbort* abort, Stage stage, std::function<void()> stop) : abort_(abort) {
    if (!abort_) return;
    if (abort_->requested()) fail_stage(stage, asio::error::operation_aborted);
    abort_->during(std::move(stop));
  }
  ~AbortableStage() {
    if (abort_) abort_->during(nullptr);
  }
  AbortableStage(const AbortableStage&) = delete;
  AbortableStage& operator=(const AbortableStage&) = delete;

 private:
  ConnectAbort* abort_;
};

// Name resolution has no time limit of its own: a timer cancels it at the deadline.
Task<tcp::resolver::results_type> resolve(const Origin& origin, SteadyClock::time_point deadline, ConnectAbort* abort) {
  auto executor = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(executor);
  AbortableStage stage(abort, Stage::Resolve, [resolver] { resolver->cancel(); });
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
  if (error || *fired) fail_stage(Stage::Resolve, error, *fired);
  co_return results;
}

// The TCP connection under either kind. The deadline set here holds for the TLS handshake too.
Task<void> connect_tcp(beast::tcp_stream& stream, const tcp::resolver::results_type& endpoints,
                       SteadyClock::time_point deadline, bool no_delay) {
  stream.expires_at(deadline);
  boost::system::error_code error;
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, error));
  if (!error && no_delay) stream.socket().set_option(tcp::no_delay(true), error);
  if (error) fail_stage(Stage::Connect, error);
}

Task<void> tls_handshake(TlsConnection& connection, const Origin& origin) {
  if (!tls::prepare_client(connection.stream, origin.connect_host())) {
    throw ConnectError(Stage::Handshake, {}, false, "cannot set the TLS server name");
  }
  boost::system::error_code error;
  co_await connection.stream.async_handshake(asio::ssl::stream_base::client,
                                             asio::redirect_error(asio::use_awaitable, error));
  if (error) fail_stage(Stage::Handshake, error);
}

}  // namespace

Task<std::unique_ptr<Connection>> open_connection(const Origin& origin, SteadyClock::time_point deadline,
                                                  ConnectOptions options) {
  auto executor = co_await asio::this_coro::executor;
  const auto endpoints = co_await resolve(origin, deadline, options.abort);
  if (!origin.tls) {
    auto connection = std::make_unique<PlainConnection>(executor);
    AbortableStage stage(options.abort, Stage::Connect, [raw = connection.get()] { raw->close(); });
    co_await connect_tcp(connection->stream, endpoints, deadline, options.no_delay);
    co_return std::move(connection);
  }
  auto connection = std::make_unique<TlsConnection>(
      executor, options.fresh_certificate_store ? std::make_unique<asio::ssl::context>(tls::client_context()) : nullptr);
  {
    AbortableStage stage(options.abort, Stage::Connect, [raw = connection.get()] { raw->close(); });
    co_await connect_tcp(beast::get_lowest_layer(connection->stream), endpoints, deadline, options.no_delay);
  }
  AbortableStage stage(options.abort, Stage::Handshake, [raw = connection.get()] { raw->close(); });
  co_await tls_handshake(*connection, origin);
  co_return std::move(connection);
}

Task<std::unique_ptr<Connection>> connect(const Origin& origin, SteadyClock::time_point deadline) {
  std::optional<ConnectError> failure;
  try {
    co_return co_await open_connection(origin, deadline);
  } catch (const ConnectError& error) {
    failure = error;
  }
  if (failure->code() || failure->deadline_passed()) fail(failure->stage(), failure->code(), failure->deadline_passed());
  throw ExchangeError(failure->stage(), ExchangeError::Kind::Failed, failure->what());
}

}  // namespace vortan::http
