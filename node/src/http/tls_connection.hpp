// Connections over TLS: the bytes of an exchange go through OpenSSL, with the certificate checked
// against the system's store and the host (http/tls.hpp). Made on the executor that will run the
// exchange; not thread-safe (see Connection). The shared client context is made on first use.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <string>
#include <type_traits>

#include "http/connection.hpp"

namespace vortan::http {

class TlsConnection : public Connection {
 public:
  using HandshakeSignature = void(boost::system::error_code);

  // For connecting; the deadline of the connection is the stream's.
  virtual boost::beast::tcp_stream& lowest() = 0;

  // Sends the server name (host names only) and has the certificate checked against `host`.
  // Returns false when OpenSSL refuses the name. Requires: before the handshake.
  virtual bool prepare(const std::string& host) = 0;

  // Requires: the TCP stream connected.
  template <class Token>
  typename boost::asio::async_result<std::decay_t<Token>, HandshakeSignature>::return_type async_handshake(
      Token&& token) {
    auto initiation = [this](auto&& handler) {
      handshake(bind_erased<HandshakeSignature>(std::forward<decltype(handler)>(handler), get_executor()));
    };
    return boost::asio::async_initiate<Token, HandshakeSignature>(initiation, token);
  }

 protected:
  virtual void handshake(ErasedHandler<HandshakeSignature> handler) = 0;
};

// A connection not yet connected; its handshake follows the TCP connection.
std::unique_ptr<TlsConnection> tls_connection(const boost::asio::any_io_executor& executor);

}  // namespace vortan::http
