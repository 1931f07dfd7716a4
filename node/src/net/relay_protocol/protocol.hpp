// The relay protocol shared by the node's relay client and the relay server program. A client opens
// a WebSocket at "{relay URL path}relay" and every message either way is one binary frame whose
// first byte is its type:
//
//   challenge     server -> client  32 random bytes, sent once as soon as the socket is open
//   auth          client -> server  32-byte endpoint id, 64-byte Ed25519 signature of auth_message()
//   ready         server -> client  empty; the id is registered and datagrams may flow
//   send          client -> server  32-byte destination id, then the datagram
//   receive       server -> client  32-byte source id, then the datagram
//   peer gone     server -> client  32-byte id of a destination that has no connection here
//   ping / pong   either way        8 bytes, echoed back unchanged in the pong
//
// A refused authentication ends with a WebSocket close. Pure; safe to use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/relay_protocol/endpoint_id.hpp"

namespace vortan::net::relay_protocol {

// Leads every signed challenge, so the signature can never be taken for one made for another use.
inline constexpr std::string_view kAuthLabel = "vortan-relay-auth/1";
inline constexpr std::string_view kWebSocketPath = "relay";
inline constexpr std::size_t kChallengeBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kPingBytes = 8;
// A QUIC packet always fits; anything longer is a protocol error.
inline constexpr std::size_t kMaxDatagramBytes = 65'535;
inline constexpr std::size_t kMaxFrameBytes = 1 + 32 + kMaxDatagramBytes;

enum class FrameType : std::uint8_t {
  Challenge = 0x01,
  Auth = 0x02,
  Ready = 0x03,
  Send = 0x10,
  Receive = 0x11,
  PeerGone = 0x12,
  Ping = 0x20,
  Pong = 0x21,
};

struct Frame {
  FrameType type = FrameType::Ready;
  EndpointId id{};                    // auth, send, receive, peer gone
  std::vector<std::uint8_t> payload;  // challenge, signature, datagram or ping bytes

  friend bool operator==(const Frame&, const Frame&) = default;
};

std::vector<std::uint8_t> encode(const Frame& frame);
// A send or receive frame built straight from the datagram, without an intermediate Frame.
std::vector<std::uint8_t> encode_datagram(FrameType type, const EndpointId& id, std::span<const std::uint8_t> datagram);
// None for an unknown type or a length that the type does not allow.
std::optional<Frame> decode(std::span<const std::uint8_t> bytes);

// A send or receive frame read in place, without copying its datagram.
struct DatagramFrame {
  FrameType type = FrameType::Send;
  EndpointId id{};
  std::span<const std::uint8_t> datagram;  // points into the bytes decoded
};

// None unless the bytes are a send or receive frame of an allowed length.
std::optional<DatagramFrame> decode_datagram(std::span<const std::uint8_t> bytes);

// What the client signs: the label, one zero byte, the challenge, then the relay's host exactly as
// the client sent it in its Host header. The host binds the signature to the relay it was made for.
std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> challenge, std::string_view host);

// Whether the signature over auth_message(challenge, host) was made by the holder of `id`.
bool verify_auth(const EndpointId& id, std::span<const std::uint8_t> signature, std::span<const std::uint8_t> challenge,
                 std::string_view host);

}  // namespace vortan::net::relay_protocol
