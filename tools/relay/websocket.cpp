// Beast's HTTP reader and WebSocket, the heaviest code of the server to compile, are instantiated
// here once, for AnyStream; the stream kinds stay in their own units.
#include "websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "net/relay_protocol/protocol.hpp"

namespace vortan::tools::relay {

namespace http = beast::http;
namespace websocket = beast::websocket;
namespace protocol = net::relay_protocol;

namespace {

constexpr std::size_t kRequestBodyLimit = 4096;

// An authenticated client that sends nothing for three checks in a row (300 to 400 s) is gone.
// The client pings every 15 s.
constexpr auto kIdleCheck = std::chrono::seconds(100);
constexpr int kSilentChecks = 3;

// Beast's own idle timeout moves a timer at every message: a system call and a cancelled wait for
// each datagram, which cost the relay a tenth of its time. A check now and then costs one wake-up.
struct IdleWatch {
  explicit IdleWatch(asio::any_io_executor executor) : timer(std::move(executor)) {}

  asio::steady_timer timer;
  bool heard = false;  // a message arrived since the last check
  bool open = true;    // the connection still exists; touched on its strand only
};

// Runs on the connection's strand; `bytes` is used only while `watch->open`.
Task<void> watch_for_silence(std::shared_ptr<IdleWatch> watch, ByteStream& bytes) {
  int silent = 0;
  while (true) {
    watch->timer.expires_after(kIdleCheck);
    co_await watch->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!watch->open) co_return;
    silent = std::exchange(watch->heard, false) ? 0 : silent + 1;
    if (silent == kSilentChecks) {
      bytes.shut();
      co_return;
    }
  }
}

using UpgradeRequest = http::request<http::string_body>;

class WebSocketConnection final : public Connection {
 public:
  WebSocketConnection(AnyStream stream, UpgradeRequest request)
      : ws_(std::move(stream)), request_(std::move(request)) {}

  ~WebSocketConnection() override {
    if (!idle_) return;
    idle_->open = false;
    idle_->timer.cancel();
  }

  std::string remote() override { return bytes().remote(); }

  std::string host() override { return std::string(request_[http::field::host]); }

  Task<void> accept() override {
    ws_.read_message_max(protocol::kMaxFrameBytes);
    ws_.binary(true);
    co_await ws_.async_accept(request_, asio::use_awaitable);
  }

  Task<std::span<const std::uint8_t>> read() override {
    buffer_.clear();
    co_await ws_.async_read(buffer_, asio::use_awaitable);
    if (idle_) idle_->heard = true;
    co_return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer_.cdata().data()),
                                            buffer_.cdata().size());
  }

  Task<void> write(std::span<const std::uint8_t> message) override {
    co_await ws_.async_write(asio::buffer(message.data(), message.size()), asio::use_awaitable);
  }

  Task<void> write_all(std::span<const Bytes> messages) override {
    auto write_message = [this](const Bytes& message) {
      return ws_.async_write(asio::buffer(message), asio::use_awaitable);
    };
    co_await runtime::write_corked(ws_.next_layer().cork(), messages, write_message);
  }

  Task<void> close(CloseCode code, std::string_view reason) override {
    co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                             asio::use_awaitable);
  }

  void expires_after(std::chrono::steady_clock::duration time) override { bytes().lowest().expires_after(time); }

  void watch_idle() override {
    bytes().lowest().expires_never();
    // Beast still bounds the closing handshake; the silence is watched here.
    auto timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeout.idle_timeout = websocket::stream_base::none();
    ws_.set_option(timeout);
    if (idle_) return;
    idle_ = std::make_shared<IdleWatch>(ws_.get_executor());
    asio::co_spawn(ws_.get_executor(), watch_for_silence(idle_, bytes()), asio::detached);
  }

  void shut() override { bytes().shut(); }

 private:
  ByteStream& bytes() { return ws_.next_layer().bytes(); }

  websocket::stream<AnyStream> ws_;
  UpgradeRequest request_;     // answered by accept()
  beast::flat_buffer buffer_;  // the message read() returned last
  std::shared_ptr<IdleWatch> idle_;  // once watch_idle() was called
};

// Reads the HTTP request; a WebSocket upgrade to the relay path goes on, anything else is answered
// and closed.
Task<std::optional<UpgradeRequest>> read_upgrade(AnyStream& stream) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kRequestBodyLimit);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  auto request = parser.release();
  const std::string_view target = request.target();
  const auto path = target.substr(0, target.find('?'));
  if (websocket::is_upgrade(request) && path == "/" + std::string(protocol::kWebSocketPath)) co_return request;

  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(false);
  response.set(http::field::content_type, "text/plain");
  if (path == "/") {
    response.result(http::status::ok);
    response.body() = "vortan relay\n";
  } else {
    response.result(http::status::not_found);
    response.body() = "not found\n";
  }
  response.prepare_payload();
  co_await http::async_write(stream, response, asio::use_awaitable);
  co_return std::nullopt;
}

}  // namespace

Task<void> serve_http(AnyStream stream, Shared& shared) {
  auto request = co_await read_upgrade(stream);
  if (!request) co_return;
  WebSocketConnection connection(std::move(stream), std::move(*request));
  co_await serve_session(connection, shared);
}

}  // namespace vortan::tools::relay
