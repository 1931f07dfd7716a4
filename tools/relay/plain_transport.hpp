// Connections to a server without TLS: the HTTP request comes straight over TCP. Each connection
// runs on the strand of its socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "session.hpp"

namespace vortan::tools::relay {

// Reads the connection's HTTP request and, for a WebSocket upgrade to the relay path, serves the
// session. Throws when the request or the session fails.
Task<void> serve_plain(asio::ip::tcp::socket socket, Shared& shared);

}  // namespace vortan::tools::relay
