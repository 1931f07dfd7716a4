// What a call's peer connection is built with: the relay's ICE servers that the stack can use
// (STUN, and TURN over UDP with credentials), and the local addresses it opens its sockets on,
// learnt by asking the system which address would reach a fixed internet address and each server.
// Nothing is sent to learn them and nothing is cached: every call prepares its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/runtime/task.hpp"
#include "net/relays.hpp"

namespace vortan::net::webrtc {

// The host and port that an ICE server URL names. `host` is a name or an IP address, an IPv6
// address without its brackets.
struct IceEndpoint {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const IceEndpoint&, const IceEndpoint&) = default;
};

// The endpoint of "scheme:host[:port][?query]" (3478 by default, 5349 for "turns"); none for a
// URL without a scheme, with an empty host, or with a port that is not a 16-bit decimal number.
std::optional<IceEndpoint> parse_ice_url(std::string_view url);

namespace call {

// An ICE server as the stack takes it; a server without credentials carries two empty texts.
struct StackIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  friend bool operator==(const StackIceServer&, const StackIceServer&) = default;
};

// The servers that keep a usable URL, in their order, with only those URLs: "stun:" URLs, and
// "turn:" URLs without "transport=tcp" of a server with a non-empty username and credential.
std::vector<StackIceServer> filter_ice_servers(const std::vector<IceServer>& servers);

// The local address through which the system would reach `target`; none when it cannot tell or
// gives the unspecified address. Connects one UDP socket without sending and closes it.
std::optional<boost::asio::ip::address> probe_local_ip(const boost::asio::ip::udp::endpoint& target) noexcept;

// The probed addresses, in order of first appearance, without none, the unspecified addresses and
// repeats, each with port 0.
std::vector<boost::asio::ip::udp::endpoint> unique_host_addrs(
    const std::vector<std::optional<boost::asio::ip::address>>& probes);

// How long the name of one server may take to resolve.
inline constexpr std::chrono::seconds kResolveLimit{3};

// The host addresses of a call: the default IPv4 route's first, then those that reach each
// server's URLs, resolved one after another (platform::look_up, each ending at kResolveLimit
// however the name server behaves). Never fails: what cannot be learnt is left out.
runtime::Task<std::vector<boost::asio::ip::udp::endpoint>> discover_host_addrs(
    const std::vector<StackIceServer>& servers);

}  // namespace call
}  // namespace vortan::net::webrtc
