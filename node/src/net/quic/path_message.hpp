// The endpoint's own message about direct paths, carried in a QUIC DATAGRAM frame on a connection
// that runs over a relay: the direct addresses (candidates) where the sender can be reached now,
// as an offer from the dialling side or the answer to one. Both sides then probe each other's
// candidates at once. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/endpoint_addr.hpp"

namespace vortan::net::quic {

// A message is at most this long, so that it fits one DATAGRAM frame on any path.
inline constexpr std::size_t kMaxPathMessageBytes = 1000;

struct PathMessage {
  enum class Kind : std::uint8_t { Offer = 1, Answer = 2 };
  Kind kind = Kind::Offer;
  std::uint64_t round = 0;  // chosen by the offering side, echoed by the answer
  std::vector<SocketAddr> candidates;

  friend bool operator==(const PathMessage&, const PathMessage&) = default;
};

// Kind, round (8 bytes, big-endian), count, then per candidate its family (4 or 6), address and
// port (big-endian). Candidates past what fits kMaxPathMessageBytes or a count of 255 are left out.
std::vector<std::uint8_t> encode_path_message(const PathMessage& message);

// None for an unknown kind or family, a count that disagrees with the length, or trailing bytes.
std::optional<PathMessage> decode_path_message(std::span<const std::uint8_t> bytes);

}  // namespace vortan::net::quic
