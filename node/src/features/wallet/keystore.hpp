// Password-encrypted key files in the Web3 Secret Storage version 3 format: written with scrypt,
// AES-128-CTR and a Keccak-256 MAC; read with scrypt or PBKDF2. The key derivation is slow on
// purpose: call these on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "features/wallet/keys.hpp"

namespace vortan::features::wallet {

struct ScryptCost {
  std::uint64_t n = 8192;
  std::uint32_t r = 8;
  std::uint32_t p = 1;
};

// The JSON document of a fresh encryption of the secret under the password. A failing step of
// OpenSSL is a NodeError Storage naming it ("scrypt failed"), the detail of the key file error.
std::string encrypt_keystore_json(const SecretBytes& secret, std::string_view password, ScryptCost cost = {});

// The secret in a keystore document; none when the password does not match the MAC. A document
// that is not a keystore that can be read is NodeError::storage(sentence::kKeyFileDamaged), so
// that a damaged file is never taken for a wrong password. A document whose key derivation costs
// more than any wallet file asks for (scrypt n above 2^18 or not a power of two, r or p outside 1
// to 16, n·r·p above 2^22; PBKDF2 above 2^21 rounds) is refused before any derivation:
// NodeError::storage with sentence::kKeyFileScryptBeyond or sentence::kKeyFilePbkdf2Beyond.
std::optional<SecretBytes> decrypt_keystore_json(std::string_view json, std::string_view password);

// Storage sentence::kKeyFileError with the detail: a key could not be made, written or opened for a
// reason other than the password (a failing random generator or file system, a blocking task that
// failed).
NodeError key_file_error(std::string_view detail);

// The keystore folder: `keystore` directly under the data directory.
std::filesystem::path keystore_path(const std::filesystem::path& data_dir);

// Where a wallet row's keystore value points now: its file name under the current data
// directory's keystore folder, so that a moved data directory still finds its key.
std::filesystem::path resolve_keystore(const std::filesystem::path& data_dir, std::string_view stored);

// Creates the folder (NodeError::io with the system's text on failure), encrypts the secret into
// `file_name` there, replacing an older file of that name whole, and answers the secret's signer.
// Other failures: NodeError::storage(sentence::kKeyFileError with the detail). Blocking.
LocalSigner encrypt_wallet_keystore(const std::filesystem::path& folder, const SecretBytes& secret,
                                    std::string_view password, std::string_view file_name);

// The secret in a keystore file. A missing file: NodeError::not_found(sentence::kKeyFileMissing); a
// password that does not open it: sentence::kWrongPassword with code Unauthorized; a file that
// cannot be read (sentence::kKeyFileUnreadable), is damaged or asks for a key derivation beyond the
// bounds above: a Storage key file error. Blocking.
SecretBytes open_keystore_secret(const std::filesystem::path& file, std::string_view password);
// The signer of the secret in a keystore file: open_keystore_secret's errors, and the damaged
// file's error for a secret that is no key. Blocking.
LocalSigner open_keystore(const std::filesystem::path& file, std::string_view password);

}  // namespace vortan::features::wallet
