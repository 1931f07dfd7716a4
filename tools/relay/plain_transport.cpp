// A plain connection's bytes go straight to its TCP stream; Beast's HTTP and WebSocket code, which
// reads them, is compiled once in websocket.cpp.
#include "plain_transport.hpp"

#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <utility>

#include "byte_stream.hpp"
#include "websocket.hpp"

namespace vortan::tools::relay {

Task<void> serve_plain(asio::ip::tcp::socket socket, Shared& shared) {
  auto bytes = std::make_unique<StreamBytes<beast::tcp_stream>>(std::move(socket));
  bytes->lowest().expires_after(kHandshakeTime);
  AnyStream stream(std::move(bytes));
  co_await serve_http(std::move(stream), shared);
}

}  // namespace vortan::tools::relay
