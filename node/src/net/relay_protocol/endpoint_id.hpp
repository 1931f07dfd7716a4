// The id that names an endpoint on the peer network and at a relay: the 32-byte Ed25519 public key
// of its node key. The relay protocol and the peer endpoint share it. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstdint>

namespace vortan::net::relay_protocol {

using EndpointId = std::array<std::uint8_t, 32>;

// Whether the 32 bytes are an Ed25519 public key: the encoding of a point on the curve that is not
// of small order (a key of small order verifies signatures that no secret made).
bool is_valid_endpoint_id(const EndpointId& id);

}  // namespace vortan::net::relay_protocol
