// A TLS connection's bytes go through OpenSSL on their way to the TCP stream; only these few
// operations are compiled for the TLS stream, Beast's HTTP and WebSocket code once in websocket.cpp.
#include "tls_transport.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <utility>

#include "byte_stream.hpp"
#include "websocket.hpp"

namespace vortan::tools::relay {

namespace {

class TlsBytes final : public ByteStream {
 public:
  TlsBytes(asio::ip::tcp::socket socket, asio::ssl::context& context)
      : stream_(beast::tcp_stream(std::move(socket)), context) {}

  beast::ssl_stream<beast::tcp_stream>& stream() { return stream_; }

  beast::tcp_stream& lowest() override { return beast::get_lowest_layer(stream_); }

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
  beast::ssl_stream<beast::tcp_stream> stream_;
};

}  // namespace

TlsTransport::TlsTransport(const std::string& certificate_chain_file, const std::string& private_key_file)
    : context_(std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server)) {
  context_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
  context_->use_certificate_chain_file(certificate_chain_file);
  context_->use_private_key_file(private_key_file, asio::ssl::context::pem);
}

TlsTransport::~TlsTransport() = default;

Task<void> TlsTransport::serve(asio::ip::tcp::socket socket, Shared& shared) {
  auto bytes = std::make_unique<TlsBytes>(std::move(socket), *context_);
  bytes->lowest().expires_after(kHandshakeTime);
  co_await bytes->stream().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  AnyStream stream(std::move(bytes));
  co_await serve_http(std::move(stream), shared);
}

}  // namespace vortan::tools::relay
