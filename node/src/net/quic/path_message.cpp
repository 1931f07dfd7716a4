/*
 * Turns a path message into bytes and back with explicit shifts, so the result does not depend on
 * the host's byte order. The encoder shortens a list that is too long, while the decoder refuses
 * the whole message at its first fault and hands out no partial result.
 */
#include "net/quic/path_message.hpp"

#include <algorithm>

namespace vortan::net::quic {

namespace {

// One byte of kind, eight of round and one of count.
constexpr std::size_t kPathHeaderBytes = 10;

// A family byte, the address and two bytes of port: 1 + 4 + 2 = 7, or 1 + 16 + 2 = 19.
std::size_t entry_bytes(SocketAddr::Family family) { return family == SocketAddr::Family::V4 ? 7 : 19; }

}  // namespace

std::vector<std::uint8_t> encode_path_message(const PathMessage& message) {
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>(message.kind));
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(message.round >> shift));
  // Holds the count's place, since how many candidates fit is known only after the loop.
  out.push_back(0);
  std::uint8_t count = 0;
  for (const auto& candidate : message.candidates) {
    // The first candidate that does not fit ends the list, even if a shorter one follows. With
    // IPv4 alone, (1000 - 10) / 7 leaves room for 141.
    if (count == 255 || out.size() + entry_bytes(candidate.family) > kMaxPathMessageBytes) break;
    const bool v4 = candidate.family == SocketAddr::Family::V4;
    out.push_back(v4 ? 4 : 6);
    out.insert(out.end(), candidate.ip.begin(), candidate.ip.begin() + (v4 ? 4 : 16));
    out.push_back(static_cast<std::uint8_t>(candidate.port >> 8));
    out.push_back(static_cast<std::uint8_t>(candidate.port));
    ++count;
  }
  out[kPathHeaderBytes - 1] = count;
  return out;
}

std::optional<PathMessage> decode_path_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kPathHeaderBytes || bytes.size() > kMaxPathMessageBytes) return std::nullopt;
  PathMessage message;
  if (bytes[0] == 1) {
    message.kind = PathMessage::Kind::Offer;
  } else if (bytes[0] == 2) {
    message.kind = PathMessage::Kind::Answer;
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < 9; ++i) message.round = (message.round << 8) | bytes[i];
  const std::size_t count = bytes[9];
  std::size_t at = kPathHeaderBytes;
  for (std::size_t i = 0; i < count; ++i) {
    if (at >= bytes.size()) return std::nullopt;
    SocketAddr candidate;
    if (bytes[at] == 4) {
      candidate.family = SocketAddr::Family::V4;
    } else if (bytes[at] == 6) {
      candidate.family = SocketAddr::Family::V6;
    } else {
      return std::nullopt;
    }
    const std::size_t ip_bytes = candidate.family == SocketAddr::Family::V4 ? 4 : 16;
    // Here at is below the size, so the subtraction cannot wrap.
    if (bytes.size() - at < 1 + ip_bytes + 2) return std::nullopt;
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at + 1),
              bytes.begin() + static_cast<std::ptrdiff_t>(at + 1 + ip_bytes), candidate.ip.begin());
    candidate.port = static_cast<std::uint16_t>((bytes[at + 1 + ip_bytes] << 8) | bytes[at + 2 + ip_bytes]);
    message.candidates.push_back(candidate);
    at += 1 + ip_bytes + 2;
  }
  if (at != bytes.size()) return std::nullopt;
  return message;
}

}  // namespace vortan::net::quic
