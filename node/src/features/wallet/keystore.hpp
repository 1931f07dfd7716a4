// Password-encrypted key files in the Web3 Secret Storage version 3 format: written with scrypt,
// AES-128-CTR and a Keccak-256 MAC; read with scrypt or PBKDF2. The key derivation is slow on
// purpose: call these on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "features/wallet/secret.hpp"

namespace vortan::features::wallet {

struct ScryptCost {
  std::uint64_t n = 8192;
  std::uint32_t r = 8;
  std::uint32_t p = 1;
};

// The JSON document of a fresh encryption of the secret under the password.
std::string encrypt_keystore_json(const SecretBytes& secret, std::string_view password, ScryptCost cost = {});

// The secret in a keystore document; none when the password does not match the MAC or the
// document is not a keystore that can be read (callers tell the user the same for both).
std::optional<SecretBytes> decrypt_keystore_json(std::string_view json, std::string_view password);

// Writes the bytes to a new file of mode 0600 beside the target, flushes it and renames it over
// the target, so that a crash leaves either the old file or the new one. Throws NodeError::io.
void write_private_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vortan::features::wallet
