// The HTTP side of a relay connection: its request, answered directly unless it asks for the relay's
// WebSocket, and then the session over that WebSocket. Compiled once for plain TCP and TLS alike,
// over AnyStream. Runs on the strand of the connection's socket.
#pragma once

#include "byte_stream.hpp"
#include "session.hpp"

namespace vortan::tools::relay {

// Reads the connection's HTTP request and, for a WebSocket upgrade to the relay path, serves the
// session. The TCP deadline the caller set bounds the request. Throws when the request or the
// session fails.
Task<void> serve_http(AnyStream stream, Shared& shared);

}  // namespace vortan::tools::relay
