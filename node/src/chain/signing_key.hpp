// A secp256k1 secret key that signs 32-byte digests the way Ethereum does (deterministic nonce, low
// s, recovery id), with the account address it controls. The secret is overwritten with zeros when
// a key is destroyed. A key is immutable; signing is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "chain/types.hpp"

namespace vortan::chain {

struct Signature {
  Hash r{};
  Hash s{};
  std::uint8_t y_parity = 0;  // the recovery id, 0 or 1

  friend bool operator==(const Signature&, const Signature&) = default;
};

class SigningKey {
 public:
  // Throws NodeError::InvalidInput when the 32 bytes are zero or not below the curve's order.
  static SigningKey from_secret(std::span<const std::uint8_t, 32> secret);

  const Address& address() const { return address_; }
  // The 32 secret bytes, big-endian.
  const SecretBytes& secret() const { return secret_; }
  Signature sign_digest(const Hash& digest) const;

 private:
  SigningKey() = default;

  SecretBytes secret_;  // 32 bytes
  Address address_;
};

// r ‖ s ‖ v, v being 27 + the recovery id, as "0x" and 130 lower-case hex digits.
std::string signature_text(const Signature& signature);

// The 65 bytes r ‖ s ‖ v with the recovery id that v names: 0 or 1 itself, 27 or 28 less 27, 35
// and up (EIP-155) its parity; none for another length or another v.
std::optional<Signature> signature_from_bytes(ByteView bytes);

// The digest that a personal-message signature (EIP-191) covers: Keccak-256 of
// "\x19Ethereum Signed Message:\n", the message's length in decimal and the message.
Hash personal_message_hash(std::string_view message);

// The address whose key made the signature over the digest; none for a signature that recovers
// no key.
std::optional<Address> recover_address(const Hash& digest, const Signature& signature);

}  // namespace vortan::chain
