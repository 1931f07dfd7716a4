// Where the relay client opens its WebSocket for a relay URL: the host and port to connect to, the
// Host header and the request target. Pure; safe from any thread.
#pragma once

#include <string>

#include "base/url.hpp"

namespace vortan::net::relay_client {

// Where a client connects for a relay URL.
struct WebSocketTarget {
  bool tls = false;          // https relay URLs
  std::string connect_host;  // without the brackets of an IPv6 host
  std::string port;
  std::string host_header;  // host, and ":port" when it is not the scheme's default
  std::string target;       // the URL's path with "relay" appended
};

// Throws NodeError (kind Network) for a URL that is not http or https or has no host.
WebSocketTarget websocket_target(const url::Url& relay);

}  // namespace vortan::net::relay_client
