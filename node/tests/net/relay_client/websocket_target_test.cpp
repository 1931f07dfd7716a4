/*
 * Checks, from a table of URLs, how a relay's address becomes the parts of a WebSocket connection.
 */
#include "net/relay_client/websocket_target.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace vortan::net::relay_client {
namespace {

TEST(WebSocketTarget, FollowsTheRelayUrl) {
  struct Case {
    const char* url;
    bool tls;
    const char* connect_host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  // Port 443 is filled in for connecting but left out of the Host header, even when the URL spells
  // it out. An IPv6 address loses its brackets for connecting and keeps them in the header. "/eu"
  // and "/x/" both end in a single slash before "relay".
  const Case cases[] = {
      {"http://127.0.0.1:4000/", false, "127.0.0.1", "4000", "127.0.0.1:4000", "/relay"},
      {"https://relay.example.com", true, "relay.example.com", "443", "relay.example.com", "/relay"},
      {"https://relay.example.com:443/", true, "relay.example.com", "443", "relay.example.com", "/relay"},
      {"https://relay.example.com/eu", true, "relay.example.com", "443", "relay.example.com", "/eu/relay"},
      {"http://[::1]:7842/x/", false, "::1", "7842", "[::1]:7842", "/x/relay"},
  };
  for (const auto& c : cases) {
    const auto where = websocket_target(url::parse(c.url));
    EXPECT_EQ(where.tls, c.tls) << c.url;
    EXPECT_EQ(where.connect_host, c.connect_host) << c.url;
    EXPECT_EQ(where.port, c.port) << c.url;
    EXPECT_EQ(where.host_header, c.host_header) << c.url;
    EXPECT_EQ(where.target, c.target) << c.url;
  }
  // A relay URL is http or https; a ws URL is refused, not taken as already converted.
  EXPECT_THROW(websocket_target(url::parse("ws://relay.example.com/")), NodeError);
}

}  // namespace
}  // namespace vortan::net::relay_client
