// The relay server: nodes connect over HTTP(S) with a WebSocket upgrade, prove their node key by
// signing a fresh challenge, and then exchange datagrams addressed by endpoint id with every other
// authenticated node on the same server. The protocol is that of the node's relay client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace vortan::tools::relay {

// One thread per processor, at least one.
std::size_t default_threads();

struct Options {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 0;  // 0 lets the system choose
  // The names clients reach the server under, as their Host header carries them ("relay.example",
  // or "relay.example:8443" off the scheme's default port). A client signs the name it connected
  // to, and a request for any other name is refused, so that a relay in the middle cannot pass on
  // this server's challenge under its own name. None: loopback names only.
  std::vector<std::string> public_hosts;
  // What one party can hold of the server: connections in all, connections from one source
  // address and from one network (an IPv4 /24, an IPv6 /48) whether authenticated or not, those of
  // one address that have not authenticated yet, and the bytes queued for all clients together
  // (each client has 4 MiB of its own). A client whose queue stays full this long without reading
  // is dropped. Keys cost nothing to make, so the caps count addresses, never keys. With every
  // connection taken, a newcomer from a network that holds less than the largest one still gets
  // in, in place of a client of that network.
  std::size_t max_connections = 4096;
  std::size_t max_per_source = 64;
  std::size_t max_per_prefix = 256;
  std::size_t max_unauthenticated_per_source = 16;
  std::size_t max_queued_bytes = 256 * 1024 * 1024;
  std::chrono::milliseconds stalled_client_time = std::chrono::seconds(10);
  // The threads that run the connections; each connection stays on one of them.
  std::size_t threads = default_threads();
  std::optional<std::string> tls_certificate;  // PEM chain; with the key, the server speaks HTTPS
  std::optional<std::string> tls_key;
};

// Serves until SIGINT or SIGTERM. Writes "listening {address}:{port}" on standard output once
// bound, then one line per registration change: "{monotonic ns} registered {id}" and
// "{monotonic ns} unregistered {id}". Returns the process's exit code.
int serve(const Options& options);

// Whether the Host header names this server: one of the public hosts (letter case aside), or with
// none configured a loopback name (localhost, 127.0.0.0/8, [::1]) with any port.
bool serves_host(const Options& options, std::string_view host);

}  // namespace vortan::tools::relay
