/*
 * Carries a connection's reads and writes through an OpenSSL stream layered on a Beast TCP stream,
 * with one context shared by every such stream. The caller connects lowest(), calls prepare, then
 * runs the handshake; application bytes can pass through read_some and write_some only after that.
 */
#include "http/tls_connection.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <utility>

#include "http/tls.hpp"

namespace vortan::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// One client context for the process: the system's certificate store is loaded once, and OpenSSL
// lets any number of connections share a configured context.
asio::ssl::context& tls_context() {
  // Initialised on the first call, and safely so when several threads arrive together; if loading
  // throws, the next call tries again.
  static asio::ssl::context context = tls::client_context();
  return context;
}

class TlsStream final : public TlsConnection {
 public:
  explicit TlsStream(const asio::any_io_executor& executor) : stream_(executor, tls_context()) {}

  executor_type get_executor() override { return stream_.get_executor(); }
  // The TCP stream holds the timer, so its deadline also bounds the handshake and the encrypted
  // traffic underneath.
  void expires_at(std::chrono::steady_clock::time_point deadline) override { lowest().expires_at(deadline); }
  beast::tcp_stream& lowest() override { return beast::get_lowest_layer(stream_); }
  bool prepare(const std::string& host) override { return tls::prepare_client(stream_, host); }

 protected:
  void handshake(ErasedHandler<HandshakeSignature> handler) override {
    stream_.async_handshake(asio::ssl::stream_base::client, std::move(handler));
  }

  void read_some(const MutableBuffers& buffers, ErasedHandler<Signature> handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }

  void write_some(const ConstBuffers& buffers, ErasedHandler<Signature> handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }

 private:
  beast::ssl_stream<beast::tcp_stream> stream_;
};

}  // namespace

std::unique_ptr<TlsConnection> tls_connection(const asio::any_io_executor& executor) {
  return std::make_unique<TlsStream>(executor);
}

}  // namespace vortan::http
