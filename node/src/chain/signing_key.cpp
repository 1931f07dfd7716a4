/*
 * Turns 32 secret bytes into a key with its Ethereum address, signs digests with it, and converts
 * signatures to and from their 65-byte form. Signing and recovery share one lazily created
 * libsecp256k1 context, and both derive addresses through the same hash of the public key. A
 * signature read from bytes is only split into its parts; whether r and s are usable shows when
 * recover_address runs.
 */
#include "chain/signing_key.hpp"

#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "base/hex.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::chain {
namespace {

// One context for the process, blinded once with fresh randomness; a context that is not changed
// after that may be shared by all threads.
const secp256k1_context* context() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // context is blinded before any of them can use it.
  static const secp256k1_context* shared = [] {
    auto* created = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    SecretBytes seed(32);
    // Blinding only hardens against side channels: an unblinded context still signs correctly.
    const bool seeded = RAND_bytes(seed.data(), static_cast<int>(seed.size())) == 1;
    [[maybe_unused]] const int blinded = seeded ? secp256k1_context_randomize(created, seed.data()) : 0;
    return created;
  }();
  return shared;
}

Address address_of(const secp256k1_pubkey& key) {
  std::array<unsigned char, 65> serialized{};
  std::size_t length = serialized.size();
  secp256k1_ec_pubkey_serialize(context(), serialized.data(), &length, &key, SECP256K1_EC_UNCOMPRESSED);
  // The address is the last 20 bytes of the hash of the 64 coordinate bytes, without the 0x04 tag.
  const auto digest = core::merkle::keccak256(core::ByteSlice(serialized.data() + 1, 64));
  Address address;
  std::copy(digest.begin() + 12, digest.end(), address.bytes.begin());
  return address;
}

}  // namespace

SigningKey SigningKey::from_secret(std::span<const std::uint8_t, 32> secret) {
  SigningKey key;
  // The checks below read this stored copy, and a throw destroys the half-built key along with it.
  key.secret_ = SecretBytes(secret);
  secp256k1_pubkey public_key;
  if (!secp256k1_ec_seckey_verify(context(), key.secret_.data()) ||
      !secp256k1_ec_pubkey_create(context(), &public_key, key.secret_.data())) {
    throw NodeError::invalid_input(std::string(sentence::kPrivateKeyNotSecp256k1));
  }
  key.address_ = address_of(public_key);
  return key;
}

Signature SigningKey::sign_digest(const Hash& digest) const {
  secp256k1_ecdsa_recoverable_signature recoverable;
  // The default nonce function is RFC 6979, so a digest always gets the same signature, and
  // libsecp256k1 always produces the low-s form that Ethereum requires.
  if (!secp256k1_ecdsa_sign_recoverable(context(), &recoverable, digest.data(), secret_.data(), nullptr, nullptr)) {
    throw NodeError::invalid_input("The private key cannot sign.");
  }
  std::array<unsigned char, 64> compact{};
  int recovery_id = 0;
  // The compact form is r then s, 32 big-endian bytes each; the recovery id comes back separately.
  secp256k1_ecdsa_recoverable_signature_serialize_compact(context(), compact.data(), &recovery_id, &recoverable);
  Signature signature;
  std::copy(compact.begin(), compact.begin() + 32, signature.r.begin());
  std::copy(compact.begin() + 32, compact.end(), signature.s.begin());
  signature.y_parity = static_cast<std::uint8_t>(recovery_id);
  return signature;
}

std::string signature_text(const Signature& signature) {
  std::vector<std::uint8_t> bytes(signature.r.begin(), signature.r.end());
  bytes.insert(bytes.end(), signature.s.begin(), signature.s.end());
  // Parity 0 becomes 27 (0x1b) and parity 1 becomes 28 (0x1c), the 65th byte.
  bytes.push_back(static_cast<std::uint8_t>(signature.y_parity + 27));
  return hex::encode_prefixed(bytes);
}

Hash personal_message_hash(std::string_view message) {
  // The literal is split after \x19 because the E of Ethereum is a hex digit and would otherwise
  // be read into the escape. The length counts bytes, not characters: "hello" gives 5, while a
  // two-byte UTF-8 letter counts as 2.
  const std::string prefix = "\x19" "Ethereum Signed Message:\n" + std::to_string(message.size());
  return core::merkle::keccak256_concat({core::bytes_of(prefix), core::bytes_of(message)});
}

std::optional<Signature> signature_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 65) return std::nullopt;
  const std::uint8_t v = bytes[64];
  Signature signature;
  if (v <= 1) {
    signature.y_parity = v;
  } else if (v == 27 || v == 28) {
    signature.y_parity = static_cast<std::uint8_t>(v - 27);
  } else if (v >= 35) {
    // For example 37 gives (37 - 35) % 2 = 0 and 38 gives 1. The chain id folded into v is
    // dropped, not checked.
    signature.y_parity = static_cast<std::uint8_t>((v - 35) % 2);
  } else {
    // What remains is 2 to 26 and 29 to 34, which name no recovery id here.
    return std::nullopt;
  }
  std::copy_n(bytes.begin(), 32, signature.r.begin());
  std::copy_n(bytes.begin() + 32, 32, signature.s.begin());
  return signature;
}

std::optional<Address> recover_address(const Hash& digest, const Signature& signature) {
  // The library treats an id outside 0 to 3 as a broken precondition, which by default aborts the
  // process, so it must be stopped before the parse.
  if (signature.y_parity > 3) return std::nullopt;
  std::array<unsigned char, 64> compact{};
  std::copy(signature.r.begin(), signature.r.end(), compact.begin());
  std::copy(signature.s.begin(), signature.s.end(), compact.begin() + 32);
  secp256k1_ecdsa_recoverable_signature recoverable;
  // Parsing fails when r or s is not below the curve's order.
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(context(), &recoverable, compact.data(),
                                                           signature.y_parity)) {
    return std::nullopt;
  }
  secp256k1_pubkey key;
  if (!secp256k1_ecdsa_recover(context(), &key, &recoverable, digest.data())) return std::nullopt;
  // A signature made over another digest usually still recovers some address, so a caller has to
  // compare the result with the one it expects.
  return address_of(key);
}

}  // namespace vortan::chain
