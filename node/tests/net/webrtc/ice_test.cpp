/*
 * Checks how configured ICE servers are prepared and how local addresses are found.
 * filter_ice_servers reduces the servers to the URLs that are kept, parse_ice_url takes host and
 * port out of one URL, and discover_host_addrs goes from servers to the local addresses used to
 * reach them. The first three tests work on fixed values. The last one depends on the machine's
 * own routes and name lookup, so it asserts only what holds on differing machines.
 */
#include "net/webrtc/ice.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/runtime/runtime.hpp"

namespace vortan::net::webrtc {
namespace {

namespace asio = boost::asio;
using call::StackIceServer;

// Credentials that are left out are std::nullopt, a different input from an empty string, though
// the filter gives empty strings for both.
IceServer ice_server(std::vector<std::string> urls, std::optional<std::string> username = std::nullopt,
                     std::optional<std::string> credential = std::nullopt) {
  return IceServer{std::move(urls), std::move(username), std::move(credential)};
}

TEST(IceServers, KeepStunAndUdpTurnWithCredentialsInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<IceServer> servers;
    std::vector<StackIceServer> kept;
  };
  // TURN needs a username and a credential that are both present and not empty. Without them its
  // URLs go, and what is left of the server loses both values, even a username that was given.
  // Schemes are compared with case, and "stun:" passes because the host is not looked at here,
  // though parse_ice_url refuses it.
  const std::vector<Case> cases = {
      {"stun without credentials", {ice_server({"stun:stun.example:3478"})}, {{{"stun:stun.example:3478"}, "", ""}}},
      {"turn with credentials",
       {ice_server({"turn:t.example?transport=udp", "turn:t.example", "turn:t.example?transport=tcp"}, "u", "p")},
       {{{"turn:t.example?transport=udp", "turn:t.example"}, "u", "p"}}},
      {"empty credential loses turn",
       {ice_server({"turn:t.example", "stun:s.example"}, "u", "")},
       {{{"stun:s.example"}, "", ""}}},
      {"missing username loses turn", {ice_server({"turn:t.example"}, std::nullopt, "p")}, {}},
      {"capitals, turns and other schemes dropped",
       {ice_server({"STUN:s.example", "Turn:t.example", "turns:t.example", "http://x", "stun", "stun:"}, "u", "p")},
       {{{"stun:"}, "u", "p"}}},
      {"a server with nothing kept disappears",
       {ice_server({"stun:a"}), ice_server({"turns:b"}, "u", "p"), ice_server({"stun:c"})},
       {{{"stun:a"}, "", ""}, {{"stun:c"}, "", ""}}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(call::filter_ice_servers(c.servers), c.kept) << c.name;
}

TEST(IceUrls, GiveTheHostAndPortOrNone) {
  struct Case {
    const char* url;
    std::optional<IceEndpoint> endpoint;
  };
  // Without a port, stun and turn get 3478 and turns gets 5349. Brackets around an IPv6 host are
  // removed, and text after them that does not begin with a colon is ignored. After a colon a port
  // must follow, digits with an optional plus sign and at most 65535; an empty port is refused
  // instead of getting the default.
  const std::vector<Case> cases = {
      {"turn:203.0.113.5?transport=udp", IceEndpoint{"203.0.113.5", 3478}},
      {"stun:stun.example:19302", IceEndpoint{"stun.example", 19302}},
      {"turns:t.example", IceEndpoint{"t.example", 5349}},
      {"turns:t.example:443?transport=tcp", IceEndpoint{"t.example", 443}},
      {"turn:[2001:db8::1]:443", IceEndpoint{"2001:db8::1", 443}},
      {"turn:[2001:db8::1]", IceEndpoint{"2001:db8::1", 3478}},
      {"turn:[2001:db8::1]x", IceEndpoint{"2001:db8::1", 3478}},
      {"stun:s.example:+80", IceEndpoint{"s.example", 80}},
      {"stun:s.example:65535", IceEndpoint{"s.example", 65535}},
      {"stun:", std::nullopt},
      {"stun:s.example:", std::nullopt},
      {"stun:s.example:-1", std::nullopt},
      {"stun:s.example:65536", std::nullopt},
      {"stun:s.example:+", std::nullopt},
      {"stun:s.example:8a", std::nullopt},
      {"stun:[2001:db8::1", std::nullopt},
      {"stun:[]:3478", std::nullopt},
      {"stun:?x", std::nullopt},
      {"no scheme at all", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ice_url(c.url), c.endpoint) << c.url;
}

TEST(HostAddresses, AreTheProbesInFirstOrderWithoutRepeatsOrUnspecified) {
  using asio::ip::make_address;
  // Eight probes give three addresses: two are missing, two are unspecified, one of each IP
  // version, and one is a repeat. The loopback address stays.
  const std::vector<std::optional<asio::ip::address>> probes = {
      std::nullopt,           make_address("192.168.1.7"), make_address("0.0.0.0"), make_address("::"),
      make_address("::1"),    make_address("192.168.1.7"), std::nullopt,            make_address("10.0.0.2"),
  };
  const std::vector<asio::ip::udp::endpoint> expected = {
      {make_address("192.168.1.7"), 0}, {make_address("::1"), 0}, {make_address("10.0.0.2"), 0}};
  EXPECT_EQ(call::unique_host_addrs(probes), expected);
  EXPECT_TRUE(call::unique_host_addrs({std::nullopt}).empty());
}

TEST(HostAddresses, AreLearntFromTheRouteToEachServer) {
  const asio::ip::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 3478);
  EXPECT_EQ(call::probe_local_ip(loopback), asio::ip::make_address("127.0.0.1"));

  // Two URLs reached over the loopback interface give its address once; an unresolvable name and
  // a malformed URL give nothing.
  const std::vector<StackIceServer> servers = {
      {{"stun:127.0.0.1:3478", "stun:bad:port:x", "stun:name.invalid"}, "", ""},
      {{"turn:localhost:3478"}, "u", "p"}};
  const auto addrs = runtime::block_on(call::discover_host_addrs(servers));
  const asio::ip::udp::endpoint loopback_host(asio::ip::make_address("127.0.0.1"), 0);
  // Counts one address instead of comparing the whole list, since the default route or an IPv6
  // answer for localhost can add others.
  EXPECT_EQ(std::count(addrs.begin(), addrs.end(), loopback_host), 1);
  // A probe towards an address reserved for documentation shows which local address the default
  // route uses. A machine without such a route may give nothing, and then the order is not
  // checked.
  const auto first_route = call::probe_local_ip({asio::ip::make_address("192.0.2.1"), 9});
  if (first_route) {
    ASSERT_FALSE(addrs.empty());
    EXPECT_EQ(addrs.front().address(), *first_route) << "the default route's address comes first";
  }
  for (const auto& addr : addrs) EXPECT_EQ(addr.port(), 0);
}

}  // namespace
}  // namespace vortan::net::webrtc
