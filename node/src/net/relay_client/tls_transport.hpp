// TLS over another transport, for https relays: the certificate checked against the system's store
// and the relay's host. Safe to call from any thread; the transport it returns is not thread-safe.
#pragma once

#include <memory>
#include <string>

#include "net/relay_client/transport.hpp"

namespace vortan::net::relay_client {

// TLS over `tcp`, not yet connected, for the relay at `host` (a host name or an address, without
// brackets). The certificate store is read anew for each transport. Throws NodeError (kind
// Network) when OpenSSL refuses the server name.
std::unique_ptr<RelayTransport> make_tls_transport(std::unique_ptr<RelayTransport> tcp, const std::string& host);

}  // namespace vortan::net::relay_client
