// TLS client set-up shared by every outgoing connection of the node (HTTP, JSON-RPC, relays): the
// system's certificate store, the certificate checked against the host, and the server name sent.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>

#include <string>

namespace vortan::http::tls {

// A client context that trusts the system's certificate store (SSL_CERT_FILE / SSL_CERT_DIR are
// honoured when the context is made).
boost::asio::ssl::context client_context();

// Sends the server name (host names only: an address is never a server name) and checks the
// certificate against `host`. Returns false when OpenSSL refuses the name.
template <class SslStream>
bool prepare_client(SslStream& stream, const std::string& host) {
  boost::system::error_code not_an_address;
  boost::asio::ip::make_address(host, not_an_address);
  if (not_an_address && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) return false;
  stream.set_verify_mode(boost::asio::ssl::verify_peer);
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return true;
}

}  // namespace vortan::http::tls
