// Beast's WebSocket for the signalling sessions is instantiated in this file only, once for ws and
// wss URLs, over the connection's virtual calls.
#include "net/webrtc/signal_socket.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <utility>

#include "http/connection.hpp"
#include "net/relay_client/transport.hpp"

namespace vortan::net::webrtc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using runtime::Task;

namespace {

// A close handshake the server does not finish must not hold the session.
constexpr std::chrono::seconds kCloseTimeout{10};

// Beast's own timer bounds its opening and closing handshakes alone: the session's waits for
// messages and replies have their limits of their own.
websocket::stream_base::timeout close_limit(websocket::stream_base::duration limit) {
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = limit;
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  return timeout;
}

bool is_end_of_stream(const boost::system::error_code& code) {
  return code == websocket::error::closed || code == asio::error::eof || code == asio::ssl::error::stream_truncated;
}

}  // namespace

struct SignalSocket::Stream {
  explicit Stream(std::unique_ptr<http::Connection> connection) : ws(std::move(connection)) {}

  http::Connection& connection() { return ws.next_layer().connection(); }

  websocket::stream<relay_client::ConnectionStream> ws;
  beast::flat_buffer buffer;
};

SignalSocket::SignalSocket(std::unique_ptr<http::Connection> connection)
    : stream_(std::make_unique<Stream>(std::move(connection))) {
  // The opening is bounded by the connection's deadline, which the session sets.
  stream_->ws.set_option(close_limit(websocket::stream_base::none()));
  stream_->ws.read_message_max(kMaxSignalMessageBytes);
  stream_->ws.text(true);
}

SignalSocket::~SignalSocket() = default;

void SignalSocket::expires_after(std::chrono::steady_clock::duration limit) {
  stream_->connection().expires_at(std::chrono::steady_clock::now() + limit);
}

void SignalSocket::expires_never() { stream_->connection().expires_never(); }

Task<void> SignalSocket::handshake(const std::string& host_header, const std::string& target) {
  co_await stream_->ws.async_handshake(host_header, target, asio::use_awaitable);
  stream_->ws.set_option(close_limit(kCloseTimeout));
}

Task<SignalFrame> SignalSocket::read() {
  stream_->buffer.clear();
  boost::system::error_code error;
  co_await stream_->ws.async_read(stream_->buffer, asio::redirect_error(asio::use_awaitable, error));
  SignalFrame frame;
  if (error) {
    if (!is_end_of_stream(error)) throw boost::system::system_error(error);
    frame.kind = SignalFrame::Kind::Closed;
    const auto& reason = stream_->ws.reason();
    if (error == websocket::error::closed && reason.code != websocket::close_code::none) {
      frame.close_code = static_cast<std::uint16_t>(reason.code);
    }
    co_return frame;
  }
  if (stream_->ws.got_text()) {
    frame.kind = SignalFrame::Kind::Text;
    frame.text = beast::buffers_to_string(stream_->buffer.cdata());
  }
  co_return frame;
}

Task<void> SignalSocket::write_text(std::string_view text) {
  co_await stream_->ws.async_write(asio::buffer(text.data(), text.size()), asio::use_awaitable);
}

Task<void> SignalSocket::ping() { co_await stream_->ws.async_ping({}, asio::use_awaitable); }

void SignalSocket::on_control_frame(std::function<void()> heard) {
  stream_->ws.control_callback([heard = std::move(heard)](websocket::frame_type, beast::string_view) { heard(); });
}

void SignalSocket::close() { stream_->connection().close(); }

}  // namespace vortan::net::webrtc
