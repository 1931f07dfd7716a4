// A node's address on the peer network: its endpoint id (the 32-byte Ed25519 public key that names
// it) and the ways to reach it (relay servers, direct socket addresses, custom transports), with
// the JSON text that providers advertise in their offers and that owners read back before they
// connect. Pure values and functions; safe to use from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/relay_protocol/endpoint_id.hpp"
#include "net/relay_url.hpp"

namespace vortan::net {

using relay_protocol::EndpointId;
using relay_protocol::is_valid_endpoint_id;

// A direct IP socket address: "192.0.2.1:7842" or "[2001:db8::1]:7842".
struct SocketAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> ip{};  // an IPv4 address takes the first 4 bytes
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only; written "%{scope_id}" when not 0

  // None for anything but the notation above.
  static std::optional<SocketAddr> parse(std::string_view text);
  std::string text() const;

  // IPv4 addresses sort before IPv6 ones, then by address and port.
  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

// An address of a transport other than relays and IP.
struct CustomAddr {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;

  friend auto operator<=>(const CustomAddr&, const CustomAddr&) = default;
};

// Relay addresses sort first, then IP addresses, then custom ones, each kind in ascending order.
using TransportAddr = std::variant<RelayUrl, SocketAddr, CustomAddr>;

struct EndpointAddr {
  EndpointId id{};
  std::set<TransportAddr> addrs;

  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};

// The full form: {"id":"<64 lower-case hexadecimal digits>","addrs":[{"Relay":"..."},{"Ip":"..."},
// {"Custom":{"id":1,"data":[...]}}]}, compact, in the fixed order of `addrs`.
std::string endpoint_addr_json(const EndpointAddr& addr);

// The relay-only form: the same id with only the relay addresses; none when there is none.
std::optional<std::string> relay_addr_json(const EndpointAddr& addr);

// Reads an advertised address, wrapped as {"iroh": address} or bare, as an object or as an array
// [id, addrs]. The id is 64 lower-case hexadecimal digits or 52 base32 characters in either case,
// and must be a valid Ed25519 public key. Throws NodeError (kind Network) with the reader's message.
EndpointAddr parse_endpoint_addr(std::string_view text);

}  // namespace vortan::net
