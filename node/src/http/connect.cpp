#include "http/connect.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

#include "http/failure.hpp"
#include "http/plain_connection.hpp"
#include "http/tls_connection.hpp"

namespace vortan::http {

namespace {

namespace asio = boost::asio;
using runtime::Task;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Stage = ExchangeError::Stage;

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

// The TCP connection under either kind. The deadline set here holds for the handshake too.
Task<void> connect_stream(boost::beast::tcp_stream& stream, const tcp::resolver::results_type& endpoints,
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
    std::unique_ptr<PlainConnection> connection = plain_connection(executor);
    co_await connect_stream(connection->lowest(), endpoints, deadline);
    co_return std::move(connection);
  }
  std::unique_ptr<TlsConnection> connection = tls_connection(executor);
  co_await connect_stream(connection->lowest(), endpoints, deadline);
  if (!connection->prepare(origin.connect_host())) {
    throw ExchangeError(Stage::Handshake, ExchangeError::Kind::Failed, "cannot set the TLS server name");
  }
  boost::system::error_code error;
  co_await connection->async_handshake(asio::redirect_error(asio::use_awaitable, error));
  if (error) fail(Stage::Handshake, error);
  co_return std::move(connection);
}

}  // namespace vortan::http
