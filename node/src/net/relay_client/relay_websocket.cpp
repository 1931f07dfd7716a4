// Beast's WebSocket and HTTP code for the relay client is instantiated in this file only, once for
// http and https relays, over the connection's virtual calls.
#include "net/relay_client/relay_websocket.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <utility>

#include "http/connection.hpp"
#include "net/relay_client/transport.hpp"

namespace vortan::net::relay_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using runtime::Task;

// Holds everything that depends on Beast's templates, so the header needs only a forward
// declaration. The WebSocket owns the connection through its next layer, and connection() reaches
// beneath it for deadlines and closing.
struct RelayWebSocket::Stream {
  explicit Stream(std::unique_ptr<http::Connection> connection) : ws(std::move(connection)) {}

  http::Connection& connection() { return ws.next_layer().connection(); }

  websocket::stream<ConnectionStream> ws;
  beast::flat_buffer buffer;  // the message read last
};

RelayWebSocket::RelayWebSocket(std::unique_ptr<http::Connection> connection)
    : stream_(std::make_unique<Stream>(std::move(connection))) {}

RelayWebSocket::~RelayWebSocket() = default;

void RelayWebSocket::expires_after(std::chrono::steady_clock::duration limit) {
  // Turns the limit into one fixed point in time on the connection itself, below the WebSocket, so
  // it covers handshake, reads and writes alike and is not renewed by each: with 10 s set, a
  // handshake that takes 7 s leaves 3 s for what follows.
  stream_->connection().expires_at(std::chrono::steady_clock::now() + limit);
}

void RelayWebSocket::expires_never() { stream_->connection().expires_never(); }

Task<void> RelayWebSocket::handshake(const WebSocketTarget& where, std::size_t max_message_bytes) {
  // Both options are set before the upgrade so that they already hold for the first message in
  // either direction. `where` is a reference and must outlive the task.
  stream_->ws.binary(true);
  stream_->ws.read_message_max(max_message_bytes);
  co_await stream_->ws.async_handshake(where.host_header, where.target, asio::use_awaitable);
}

Task<std::span<const std::uint8_t>> RelayWebSocket::read() {
  // Beast appends to the buffer, so without this the new message would follow the previous one.
  // From here on the span returned by the last read() is invalid. The buffer is flat, which lets
  // one span cover the whole message.
  stream_->buffer.clear();
  co_await stream_->ws.async_read(stream_->buffer, asio::use_awaitable);
  co_return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(stream_->buffer.cdata().data()),
                                          stream_->buffer.cdata().size());
}

std::size_t RelayWebSocket::available() const { return stream_->connection().available(); }

Task<void> RelayWebSocket::write(std::span<const std::uint8_t> message) {
  // The bytes are not copied before the wait, so the caller must keep `message` alive and
  // unchanged until the task ends.
  co_await stream_->ws.async_write(asio::buffer(message.data(), message.size()), asio::use_awaitable);
}

Task<void> RelayWebSocket::write_all(std::span<const std::vector<std::uint8_t>> messages) {
  auto& ws = stream_->ws;
  // Each element becomes a WebSocket message of its own, so the relay sees the same boundaries
  // however the cork groups the bytes beneath. The captured reference and `messages` must remain
  // valid until the last write ends.
  auto write_message = [&ws](const std::vector<std::uint8_t>& message) {
    return ws.async_write(asio::buffer(message), asio::use_awaitable);
  };
  co_await runtime::write_corked(ws.next_layer().cork(), messages, write_message);
}

void RelayWebSocket::close() { stream_->connection().close(); }

std::optional<std::string> RelayWebSocket::close_reason() const {
  const auto& reason = stream_->ws.reason();
  // Beast fills in the reason when a close frame arrives; until then its code is none. A frame
  // with code 1000 and no text therefore gives an empty string rather than no value.
  if (reason.code == websocket::close_code::none) return std::nullopt;
  return std::string(reason.reason.data(), reason.reason.size());
}

}  // namespace vortan::net::relay_client
