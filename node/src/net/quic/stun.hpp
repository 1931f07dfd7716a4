// The STUN messages (RFC 5389) that share the endpoint's UDP sockets with QUIC: binding requests
// that ask a STUN server, or a peer being punched through to, which address a datagram came from,
// and their success answers with the XOR-MAPPED-ADDRESS. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/endpoint_addr.hpp"

namespace vortan::net::quic {

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderBytes = 20;
// The default port of a stun: URL.
inline constexpr std::uint16_t kStunDefaultPort = 3478;

using StunTransactionId = std::array<std::uint8_t, 12>;

struct StunMessage {
  enum class Kind { BindingRequest, BindingSuccess };
  Kind kind = Kind::BindingRequest;
  StunTransactionId transaction{};
  // The address the answering side saw the request come from; a success answer always has one.
  std::optional<SocketAddr> mapped;

  friend bool operator==(const StunMessage&, const StunMessage&) = default;
};

// Whether a datagram may be STUN rather than QUIC: QUIC sets the second bit of its first byte, STUN
// keeps the first two clear, and a STUN message carries the magic cookie after its length.
bool looks_like_stun(std::span<const std::uint8_t> datagram);

// A binding request with no attributes.
std::vector<std::uint8_t> stun_binding_request(const StunTransactionId& transaction);
// A binding success answer carrying `mapped` as XOR-MAPPED-ADDRESS.
std::vector<std::uint8_t> stun_binding_success(const StunTransactionId& transaction, const SocketAddr& mapped);

// Reads a binding request or a binding success answer; none for anything else (other methods and
// classes, a length that disagrees with the datagram, a truncated attribute, a success answer
// without a mapped address of a known family). Unknown attributes are skipped; XOR-MAPPED-ADDRESS
// wins over MAPPED-ADDRESS.
std::optional<StunMessage> parse_stun(std::span<const std::uint8_t> datagram);

}  // namespace vortan::net::quic
