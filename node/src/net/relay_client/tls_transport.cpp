// Beast's TLS stream and OpenSSL under the relay WebSocket are instantiated in this file only, over
// the TCP transport's virtual calls.
#include "net/relay_client/tls_transport.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <utility>

#include "base/error.hpp"
#include "http/tls.hpp"

namespace vortan::net::relay_client {

namespace beast = boost::beast;

namespace {

class TlsTransport final : public RelayTransport {
 public:
  TlsTransport(std::unique_ptr<RelayTransport> tcp, const std::string& host) : stream_(std::move(tcp), tls_) {
    if (!http::tls::prepare_client(stream_, host)) throw NodeError::network("cannot set the TLS server name");
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  void expires_after(std::chrono::steady_clock::duration limit) override { tcp().expires_after(limit); }

  void expires_never() override { tcp().expires_never(); }

  runtime::Task<void> connect(const asio::ip::tcp::resolver::results_type& endpoints) override {
    co_await tcp().connect(endpoints);
    co_await stream_.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  }

  void read_some(std::vector<asio::mutable_buffer> buffers, TransferHandler handler) override {
    stream_.async_read_some(std::move(buffers), std::move(handler));
  }

  void write_some(std::vector<asio::const_buffer> buffers, TransferHandler handler) override {
    stream_.async_write_some(std::move(buffers), std::move(handler));
  }

  void teardown(beast::role_type role, TeardownHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream_, std::move(handler));
  }

  void close() override { beast::close_socket(beast::get_lowest_layer(stream_)); }

 private:
  RelayTransport& tcp() { return stream_.next_layer().transport(); }

  // One per transport, so that each attempt reads the certificate store again; made before the
  // stream that uses it and destroyed after it.
  asio::ssl::context tls_ = http::tls::client_context();
  beast::ssl_stream<TransportStream> stream_;
};

}  // namespace

std::unique_ptr<RelayTransport> make_tls_transport(std::unique_ptr<RelayTransport> tcp, const std::string& host) {
  return std::make_unique<TlsTransport>(std::move(tcp), host);
}

}  // namespace vortan::net::relay_client
