// Connections to a server over TLS: the certificate and key, loaded once, and the handshake that
// comes before each connection's HTTP request. The loaded context is shared by connections on
// every thread; each connection runs on the strand of its socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "session.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vortan::tools::relay {

class TlsTransport {
 public:
  // Loads the PEM certificate chain and private key; throws std::exception when either cannot be
  // used.
  TlsTransport(const std::string& certificate_chain_file, const std::string& private_key_file);
  ~TlsTransport();
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // Makes the TLS handshake, reads the HTTP request and, for a WebSocket upgrade to the relay path,
  // serves the session. Throws when the handshake, the request or the session fails.
  Task<void> serve(asio::ip::tcp::socket socket, Shared& shared);

 private:
  std::unique_ptr<asio::ssl::context> context_;
};

}  // namespace vortan::tools::relay
