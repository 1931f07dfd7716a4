// A plain connection's bytes go straight to its TCP stream; Beast's HTTP and WebSocket code, which
// reads them, is compiled once in websocket.cpp.
#include "plain_transport.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <memory>
#include <utility>

#include "byte_stream.hpp"
#include "websocket.hpp"

namespace vortan::tools::relay {

namespace {

class PlainBytes final : public ByteStream {
 public:
  explicit PlainBytes(asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}

  beast::tcp_stream& lowest() override { return stream_; }

  void read_some(const MutableBuffers& buffers, Handler handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }

  void write_some(const ConstBuffers& buffers, Handler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }

  void teardown(beast::role_type role, TeardownHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream_, std::move(handler));
  }

 private:
  beast::tcp_stream stream_;
};

}  // namespace

Task<void> serve_plain(asio::ip::tcp::socket socket, Shared& shared) {
  auto bytes = std::make_unique<PlainBytes>(std::move(socket));
  bytes->lowest().expires_after(kHandshakeTime);
  AnyStream stream(std::move(bytes));
  co_await serve_http(std::move(stream), shared);
}

}  // namespace vortan::tools::relay
