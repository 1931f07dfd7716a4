/*
 * Makes a client-only TLS context whose streams inherit peer verification, before prepare_client
 * adds the host name check.
 */
#include "http/tls.hpp"

namespace vortan::http::tls {

boost::asio::ssl::context client_context() {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  context.set_default_verify_paths();
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  return context;
}

}  // namespace vortan::http::tls
