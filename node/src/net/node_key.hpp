// The node's identity on the peer network: one Ed25519 key pair whose public key is the node's
// endpoint id. The secret is kept in `iroh.key` in the data folder as its 32 raw bytes, written with
// mode 0600 through a temporary file and a rename; it is made on the first start and then only when
// the file is gone or has the wrong length, never because a read failed. The secret is overwritten
// when a key is destroyed. A key is immutable; signing is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "net/endpoint_addr.hpp"

namespace vortan::net {

inline constexpr std::string_view kNodeKeyFile = "iroh.key";

class NodeKey {
 public:
  // Every 32 bytes are an Ed25519 secret key.
  static NodeKey from_secret(std::span<const std::uint8_t, 32> secret);
  // A new key from the system's secure random source.
  static NodeKey generate();

  NodeKey(NodeKey&&) noexcept;
  NodeKey& operator=(NodeKey&&) noexcept;
  ~NodeKey();

  // The endpoint id.
  const EndpointId& public_key() const;
  // The 32 secret bytes, for the endpoint's TLS identity.
  std::span<const std::uint8_t, 32> secret_bytes() const;
  // The Ed25519 signature of the message.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

 private:
  struct Parts;
  explicit NodeKey(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// Loads the key from `iroh.key` in the data folder, or, when the file is missing or is not 32 bytes
// long, makes a new one and writes it (creating the folder). Throws NodeError (kind Io) when the file
// cannot be read for another reason, or the folder or the file cannot be written. Blocking.
NodeKey load_node_key(const std::filesystem::path& data_dir);

// An independent key built from the same secret.
NodeKey node_secret_key(const NodeKey& key);

}  // namespace vortan::net
