// The relay server: nodes connect over HTTP(S) with a WebSocket upgrade, prove their node key by
// signing a fresh challenge, and then exchange datagrams addressed by endpoint id with every other
// authenticated node on the same server. The protocol is that of the node's relay client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vortan::tools::relay {

struct Options {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 0;  // 0 lets the system choose
  // The host that clients sign, when the server sits behind a proxy or must not trust the Host
  // header; otherwise the Host header of each upgrade request.
  std::optional<std::string> public_host;
  std::optional<std::string> tls_certificate;  // PEM chain; with the key, the server speaks HTTPS
  std::optional<std::string> tls_key;
};

// Serves until SIGINT or SIGTERM. Writes "listening {address}:{port}" on standard output once
// bound, then one line per registration change: "{monotonic ns} registered {id}" and
// "{monotonic ns} unregistered {id}". Returns the process's exit code.
int serve(const Options& options);

}  // namespace vortan::tools::relay
