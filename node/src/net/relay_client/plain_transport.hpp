// The TCP transport: what an http relay's WebSocket runs over, and what TLS runs over for an https
// one. Safe to call from any thread; the transport it returns is not thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "net/relay_client/transport.hpp"

namespace vortan::net::relay_client {

// A transport not yet connected, whose operations complete on `executor`.
std::unique_ptr<RelayTransport> make_plain_transport(asio::any_io_executor executor);

}  // namespace vortan::net::relay_client
