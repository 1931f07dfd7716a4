// What a relay's WebSocket runs over: a connection of the HTTP layer (http/connect.hpp), plain for
// an http relay and TLS for an https one, as the next layer that Beast's WebSocket takes. Its calls
// are the connection's virtual ones with type-erased handlers, so that the WebSocket code
// (relay_websocket.cpp) is compiled once for both kinds. Not thread-safe: use it from its executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/role.hpp>

#include <memory>
#include <utility>

#include "base/runtime/write_cork.hpp"
#include "http/connection.hpp"

namespace vortan::net::relay_client {

// The lowest layer as the WebSocket sees it: closing it, or tearing it down, goes to the connection.
class ConnectionStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit ConnectionStream(std::unique_ptr<http::Connection> connection) : connection_(std::move(connection)) {}

  http::Connection& connection() { return *connection_; }
  executor_type get_executor() noexcept { return connection_->get_executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return connection_->async_read_some(buffers, std::forward<Token>(token));
  }

  // Through the cork, which holds the writes while the WebSocket sends several messages at once.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    auto initiation = [this](auto handler, const ConstBufferSequence& held_buffers) {
      cork_.write_some(*connection_, held_buffers, std::move(handler));
    };
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(initiation, token,
                                                                                         buffers);
  }

  runtime::WriteCork& cork() { return cork_; }

  // Found by argument-dependent lookup where the WebSocket ends the connection.
  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, ConnectionStream& stream, TeardownHandler&& handler) {
    async_teardown(role, *stream.connection_, std::forward<TeardownHandler>(handler));
  }

  friend void beast_close_socket(ConnectionStream& stream) { stream.connection_->close(); }

 private:
  std::unique_ptr<http::Connection> connection_;
  runtime::WriteCork cork_;
};

}  // namespace vortan::net::relay_client
