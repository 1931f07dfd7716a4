/*
 * Checks a relay URL's scheme and host first, then takes the connection details from its HTTP
 * origin and builds the WebSocket's request target from its path.
 */
#include "net/relay_client/websocket_target.hpp"

#include "base/error.hpp"
#include "http/exchange.hpp"
#include "net/relay_protocol/protocol.hpp"

namespace vortan::net::relay_client {

WebSocketTarget websocket_target(const url::Url& relay) {
  if (relay.scheme != "http" && relay.scheme != "https") {
    throw NodeError::network("relay URL " + relay.href() + " is not http(s)");
  }
  if (relay.host.empty()) throw NodeError::network("relay URL " + relay.href() + " has no host");
  const auto origin = http::Origin::of(relay);
  WebSocketTarget where;
  where.tls = origin.tls;
  where.connect_host = origin.connect_host();
  where.port = std::to_string(origin.port);
  where.host_header = origin.host_header();
  where.target = relay.path.empty() ? "/" : relay.path;
  // Keeps the last path segment apart from the suffix: "/eu" becomes "/eu/relay", while "/"
  // becomes "/relay".
  if (where.target.back() != '/') where.target += '/';
  where.target += relay_protocol::kWebSocketPath;
  return where;
}

}  // namespace vortan::net::relay_client
