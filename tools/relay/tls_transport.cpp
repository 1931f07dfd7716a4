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
  using TlsBytes = StreamBytes<beast::ssl_stream<beast::tcp_stream>>;
  auto bytes = std::make_unique<TlsBytes>(beast::tcp_stream(std::move(socket)), *context_);
  bytes->lowest().expires_after(kHandshakeTime);
  co_await bytes->stream().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  AnyStream stream(std::move(bytes));
  co_await serve_http(std::move(stream), shared);
}

}  // namespace vortan::tools::relay
