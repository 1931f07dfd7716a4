// Beast's WebSocket and HTTP code for the relay client is instantiated in this file only, once for
// http and https relays, over the transport's virtual calls.
#include "net/relay_client/relay_websocket.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <utility>

#include "net/relay_client/plain_transport.hpp"
#include "net/relay_client/tls_transport.hpp"
#include "net/relay_client/transport.hpp"

namespace vortan::net::relay_client {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using runtime::Task;

namespace {

std::unique_ptr<RelayTransport> transport_for(asio::any_io_executor executor, const WebSocketTarget& where) {
  auto tcp = make_plain_transport(std::move(executor));
  if (!where.tls) return tcp;
  return make_tls_transport(std::move(tcp), where.connect_host);
}

}  // namespace

struct RelayWebSocket::Stream {
  explicit Stream(std::unique_ptr<RelayTransport> transport) : ws(std::move(transport)) {}

  RelayTransport& transport() { return ws.next_layer().transport(); }

  websocket::stream<TransportStream> ws;
  beast::flat_buffer buffer;  // the message read last
};

RelayWebSocket::RelayWebSocket(asio::any_io_executor executor, const WebSocketTarget& where)
    : stream_(std::make_unique<Stream>(transport_for(std::move(executor), where))) {}

RelayWebSocket::~RelayWebSocket() = default;

void RelayWebSocket::expires_after(std::chrono::steady_clock::duration limit) {
  stream_->transport().expires_after(limit);
}

void RelayWebSocket::expires_never() { stream_->transport().expires_never(); }

Task<void> RelayWebSocket::connect(const asio::ip::tcp::resolver::results_type& endpoints) {
  return stream_->transport().connect(endpoints);
}

Task<void> RelayWebSocket::handshake(const WebSocketTarget& where, std::size_t max_message_bytes) {
  stream_->ws.binary(true);
  stream_->ws.read_message_max(max_message_bytes);
  co_await stream_->ws.async_handshake(where.host_header, where.target, asio::use_awaitable);
}

Task<std::span<const std::uint8_t>> RelayWebSocket::read() {
  stream_->buffer.clear();
  co_await stream_->ws.async_read(stream_->buffer, asio::use_awaitable);
  co_return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(stream_->buffer.cdata().data()),
                                          stream_->buffer.cdata().size());
}

Task<void> RelayWebSocket::write(std::span<const std::uint8_t> message) {
  co_await stream_->ws.async_write(asio::buffer(message.data(), message.size()), asio::use_awaitable);
}

void RelayWebSocket::close() { stream_->transport().close(); }

std::optional<std::string> RelayWebSocket::close_reason() const {
  const auto& reason = stream_->ws.reason();
  if (reason.code == websocket::close_code::none) return std::nullopt;
  return std::string(reason.reason.data(), reason.reason.size());
}

}  // namespace vortan::net::relay_client
