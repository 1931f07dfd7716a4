// Every instantiation of Asio's sockets and of OpenSSL's stream for the HTTP layer is here; Beast's
// HTTP is compiled once, in transfer.cpp, over the Connection both kinds of stream implement.
#include "http/connect.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <string>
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

class PlainConnection final : public Connection {
 public:
  explicit PlainConnection(const asio::any_io_executor& executor) : stream(executor) {}

  executor_type get_executor() override { return stream.get_executor(); }
  void expires_at(SteadyClock::time_point deadline) override { stream.expires_at(deadline); }

  beast::tcp_stream stream;

 protected:
  void read_some(const MutableBuffers& buffers, Handler handler) override {
    stream.async_read_some(buffers, std::move(handler));
  }
  void write_some(const ConstBuffers& buffers, Handler handler) override {
    stream.async_write_some(buffers, std::move(handler));
  }
};

class TlsConnection final : public Connection {
 public:
  explicit TlsConnection(const asio::any_io_executor& executor) : stream(executor, tls_context()) {}

  executor_type get_executor() override { return stream.get_executor(); }
  void expires_at(SteadyClock::time_point deadline) override { beast::get_lowest_layer(stream).expires_at(deadline); }

  beast::ssl_stream<beast::tcp_stream> stream;

 protected:
  void read_some(const MutableBuffers& buffers, Handler handler) override {
    stream.async_read_some(buffers, std::move(handler));
  }
  void write_some(const ConstBuffers& buffers, Handler handler) override {
    stream.async_write_some(buffers, std::move(handler));
  }
};

// Name resolution has no time limit of its own: a timer cancels it at the deadline.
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

// The TCP connection under either kind. The deadline set here holds for the TLS handshake too.
Task<void> connect_tcp(beast::tcp_stream& stream, const tcp::resolver::results_type& endpoints,
                       SteadyClock::time_point deadline) {
  stream.expires_at(deadline);
  boost::system::error_code error;
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, error));
  if (error) fail(Stage::Connect, error);
}

}  // namespace

Task<std::unique_ptr<Connection>> connect(const Origin& origin, SteadyClock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  const auto endpoints = co_await resolve(origin, deadline);
  if (!origin.tls) {
    auto connection = std::make_unique<PlainConnection>(executor);
    co_await connect_tcp(connection->stream, endpoints, deadline);
    co_return std::move(connection);
  }
  auto connection = std::make_unique<TlsConnection>(executor);
  co_await connect_tcp(beast::get_lowest_layer(connection->stream), endpoints, deadline);
  if (!tls::prepare_client(connection->stream, origin.connect_host())) {
    throw ExchangeError(Stage::Handshake, ExchangeError::Kind::Failed, "cannot set the TLS server name");
  }
  boost::system::error_code error;
  co_await connection->stream.async_handshake(asio::ssl::stream_base::client,
                                              asio::redirect_error(asio::use_awaitable, error));
  if (error) fail(Stage::Handshake, error);
  co_return std::move(connection);
}

}  // namespace vortan::http
