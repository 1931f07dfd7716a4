/*
 * Writes and opens version 3 wallet key files: a password is stretched into a derived key, whose
 * first 16 bytes encrypt the secret with AES-128-CTR and whose next 16 authenticate the ciphertext
 * through a Keccak MAC. Writing uses scrypt; opening accepts scrypt or PBKDF2 with the settings
 * found in the file, within fixed cost limits. Opening keeps two outcomes apart: a file of the
 * wrong form throws, while a MAC mismatch returns nothing and becomes the wrong-password error.
 * The opened bytes become a signer only after LocalSigner has checked them.
 */
#include "features/wallet/keystore.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/sentences.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::wallet {
namespace {

// Enough for n = 2^18 with r = 16 (512 MiB), the largest cost opened.
constexpr std::uint64_t scrypt_max_memory = 600ULL * 1024 * 1024;

// The costs a key file may ask for, checked before any derivation: a file is data, and one with
// p = 65,536 would hold a thread for most of an hour. Real wallet files stay inside: the standard
// cost n = 2^18, r = 8, p = 1; the light one n = 2^12, r = 8, p = 6; ethers' n = 2^17; p = 8 of
// other writers; PBKDF2 with 262,144 rounds (the standard's example) or 1,000,000 (the Python
// tools' default).
constexpr std::uint64_t scrypt_max_n = std::uint64_t{1} << 18;
constexpr std::uint64_t scrypt_max_r = 16;
constexpr std::uint64_t scrypt_max_p = 16;
// Twice the standard cost's n·r·p.
constexpr std::uint64_t scrypt_max_work = std::uint64_t{1} << 22;
// Also keeps the round count well inside an int, which derive relies on when it narrows the count
// for OpenSSL.
constexpr std::uint64_t pbkdf2_max_rounds = std::uint64_t{1} << 21;

bool scrypt_cost_opened(std::uint64_t n, std::uint64_t r, std::uint64_t p) {
  // scrypt needs a power of two above 1: 4096 & 4095 is 0 and passes, 4097 & 4096 is 4096 and
  // fails.
  const bool n_ok = n >= 2 && n <= scrypt_max_n && (n & (n - 1)) == 0;
  // The single limits are tested first, so the product is at most 2^18 * 16 * 16 = 2^26 and cannot
  // overflow. The work limit then binds the combination: n = 2^18 with r = 8 allows p = 2 but not
  // p = 3.
  return n_ok && r >= 1 && r <= scrypt_max_r && p >= 1 && p <= scrypt_max_p && n * r * p <= scrypt_max_work;
}

void random_bytes(std::span<std::uint8_t> out) {
  // A failed generator must stop the write: the caller's zero-filled buffer would otherwise serve
  // as salt, IV or id.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw NodeError::storage("the random generator failed");
  }
}

std::optional<SecretBytes> scrypt(std::string_view password, std::span<const std::uint8_t> salt, std::uint64_t n,
                                  std::uint64_t r, std::uint64_t p, std::size_t length) {
  SecretBytes key(length);
  // OpenSSL refuses the call when the cost would need more than scrypt_max_memory. The empty
  // result leaves the wording of the error to the caller.
  if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, r, p, scrypt_max_memory,
                     key.data(), key.size()) != 1) {
    return std::nullopt;
  }
  return key;
}

std::optional<SecretBytes> pbkdf2(std::string_view password, std::span<const std::uint8_t> salt, int rounds,
                                  const EVP_MD* digest, std::size_t length) {
  SecretBytes key(length);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        rounds, digest, static_cast<int>(length), key.data()) != 1) {
    return std::nullopt;
  }
  return key;
}

// AES-128-CTR is its own inverse.
std::optional<SecretBytes> aes128_ctr(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                      std::span<const std::uint8_t> input) {
  // OpenSSL takes raw pointers and reads 16 bytes from each, so the lengths have to be checked
  // here. A longer key is accepted, but only its first 16 bytes count.
  if (key.size() < 16 || iv.size() != 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Counter mode adds no padding, so the output is exactly as long as the input.
  SecretBytes out(input.size());
  int written = 0;
  int final_written = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
    return std::nullopt;
  }
  return out;
}

core::Digest keystore_mac(const SecretBytes& derived, std::span<const std::uint8_t> ciphertext) {
  // Takes bytes 16 to 31 of the derived key, so derived must hold at least 32 bytes. Covering the
  // ciphertext rather than the secret lets the password be checked before anything is decrypted.
  return core::merkle::keccak256_concat({derived.view().subspan(16, 16), ciphertext});
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  // Sets the version nibble to 4 and, in the next line, the top two bits of byte 8 to binary 10,
  // as a random UUID requires: 0xFF becomes 0x4F and 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string digits = hex::encode(bytes);
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

std::optional<std::vector<std::uint8_t>> hex_field(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  // An absent member and one of another type give the same empty result, which the callers report
  // as a damaged file.
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return hex::decode(found->get<std::string>());
}

std::optional<std::uint64_t> number_field(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  // Accepts only non-negative integers: -1, 8.0 and the string "8" all count as missing.
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// The file is not a key file that can be read: no password could open it.
NodeError damaged() { return NodeError::storage(std::string(sentence::kKeyFileDamaged)); }

// The derived key of the document's key derivation settings; damaged() for settings that are
// missing or of a kind no wallet file uses.
SecretBytes derive(const nlohmann::json& crypto, std::string_view password) {
  const auto kdf = crypto.find("kdf");
  const auto params = crypto.find("kdfparams");
  if (kdf == crypto.end() || !kdf->is_string() || params == crypto.end() || !params->is_object()) throw damaged();
  const auto salt = hex_field(*params, "salt");
  const auto dklen = number_field(*params, "dklen");
  // The MAC and the AES key take 32 bytes between them.
  if (!salt || !dklen || *dklen < 32 || *dklen > 64) throw damaged();
  std::optional<SecretBytes> derived;
  if (*kdf == "scrypt") {
    const auto n = number_field(*params, "n");
    const auto r = number_field(*params, "r");
    const auto p = number_field(*params, "p");
    if (!n || !r || !p) throw damaged();
    // Stands before the derivation, so a costly file is refused without spending the time or
    // memory it asks for. The error names the three values, unlike damaged(), because the file
    // itself may be well formed.
    if (!scrypt_cost_opened(*n, *r, *p)) {
      throw NodeError::storage(
          sentence::fill(sentence::kKeyFileScryptBeyond, {std::to_string(*n), std::to_string(*r), std::to_string(*p)}));
    }
    derived = scrypt(password, *salt, *n, *r, *p, *dklen);
    if (!derived) throw key_file_error("scrypt failed");
  } else if (*kdf == "pbkdf2") {
    const auto rounds = number_field(*params, "c");
    const auto prf = params->find("prf");
    // Comparing the JSON value directly also refuses a prf that is not a string. Zero rounds are
    // refused as damaged, while too many get their own message below.
    if (!rounds || *rounds == 0 || prf == params->end() || *prf != "hmac-sha256") throw damaged();
    if (*rounds > pbkdf2_max_rounds) {
      throw NodeError::storage(sentence::fill(sentence::kKeyFilePbkdf2Beyond, {std::to_string(*rounds)}));
    }
    derived = pbkdf2(password, *salt, static_cast<int>(*rounds), EVP_sha256(), *dklen);
    if (!derived) throw key_file_error("PBKDF2 failed");
  } else {
    throw damaged();
  }
  // The explicit move is needed because *derived is not a local variable's name, so the return
  // would not move by itself.
  return std::move(*derived);
}

}  // namespace

std::string encrypt_keystore_json(const SecretBytes& secret, std::string_view password, ScryptCost cost) {
  std::array<std::uint8_t, 32> salt{};
  std::array<std::uint8_t, 16> iv{};
  // Salt and IV are drawn anew for each file, so the same secret and password give a different
  // derived key and ciphertext every time.
  random_bytes(salt);
  random_bytes(iv);
  auto derived = scrypt(password, salt, cost.n, cost.r, cost.p, 32);
  // Plain text here, since encrypt_wallet_keystore adds the key file sentence around it; the
  // opening path has no such wrapper and calls key_file_error itself.
  if (!derived) throw NodeError::storage("scrypt failed");
  auto ciphertext = aes128_ctr(derived->view().first(16), iv, secret.view());
  if (!ciphertext) throw NodeError::storage("AES-128-CTR failed");
  const auto mac = keystore_mac(*derived, ciphertext->view());
  // The cost and salt are stored beside the ciphertext because decryption takes its settings from
  // the file, not from the program's defaults. The ordered type keeps the members in the sequence
  // written here.
  nlohmann::ordered_json document = {
      {"version", 3},
      {"id", uuid_v4()},
      {"crypto",
       {{"cipher", "aes-128-ctr"},
        {"cipherparams", {{"iv", hex::encode(iv)}}},
        {"ciphertext", hex::encode(ciphertext->view())},
        {"kdf", "scrypt"},
        {"kdfparams",
         {{"dklen", 32}, {"n", cost.n}, {"r", cost.r}, {"p", cost.p}, {"salt", hex::encode(salt)}}},
        {"mac", hex::encode(mac)}}},
  };
  return document.dump();
}

std::optional<SecretBytes> decrypt_keystore_json(std::string_view json, std::string_view password) {
  // The false argument turns off parse exceptions; broken JSON comes back as a discarded value and
  // is reported as damaged like any other wrong form.
  const auto document = nlohmann::json::parse(json, nullptr, false);
  if (document.is_discarded() || !document.is_object()) throw damaged();
  auto crypto = document.find("crypto");
  // The capitalised member name is accepted too, but only when the lower-case one is absent.
  if (crypto == document.end()) crypto = document.find("Crypto");
  if (crypto == document.end() || !crypto->is_object()) throw damaged();
  const auto cipher = crypto->find("cipher");
  const auto cipherparams = crypto->find("cipherparams");
  if (cipher == crypto->end() || *cipher != "aes-128-ctr" || cipherparams == crypto->end() ||
      !cipherparams->is_object()) {
    throw damaged();
  }
  const auto iv = hex_field(*cipherparams, "iv");
  const auto ciphertext = hex_field(*crypto, "ciphertext");
  const auto mac = hex_field(*crypto, "mac");
  // The MAC length must be settled here, because the comparison below reads 32 bytes from it. The
  // length of the ciphertext is left open; LocalSigner::from_secret later refuses a secret that is
  // not 32 bytes.
  if (!iv || iv->size() != 16 || !ciphertext || !mac || mac->size() != 32) throw damaged();
  const SecretBytes derived = derive(*crypto, password);
  const auto expected = keystore_mac(derived, *ciphertext);
  // Only here does the password decide: everything before is the file's own form.
  if (CRYPTO_memcmp(expected.data(), mac->data(), 32) != 0) return std::nullopt;
  auto secret = aes128_ctr(derived.view().first(16), *iv, *ciphertext);
  if (!secret) throw key_file_error("AES-128-CTR failed");
  return secret;
}

NodeError key_file_error(std::string_view detail) {
  return NodeError::storage(sentence::fill(sentence::kKeyFileError, {detail}));
}

std::filesystem::path keystore_path(const std::filesystem::path& data_dir) { return data_dir / "keystore"; }

std::filesystem::path resolve_keystore(const std::filesystem::path& data_dir, std::string_view stored) {
  // Only the last component of the stored path is used: "/old/keystore/a.json" resolves to
  // "a.json" in the present data folder, so a moved folder still finds its files.
  return keystore_path(data_dir) / std::filesystem::path(stored).filename();
}

LocalSigner encrypt_wallet_keystore(const std::filesystem::path& folder, const SecretBytes& secret,
                                    std::string_view password, std::string_view file_name) {
  std::error_code created;
  std::filesystem::create_directories(folder, created);
  if (created) throw NodeError::io(created, created.message());
  try {
    // Checks the scalar before anything is written.
    LocalSigner signer = LocalSigner::from_secret(secret);
    files::write_private_file(folder / std::filesystem::path(file_name).filename(),
                              encrypt_keystore_json(secret, password));
    return signer;
  } catch (const NodeError& error) {
    // Errors from the scalar check, the encryption and the write all leave as one key file error
    // that carries the original text as its detail.
    throw key_file_error(error.text());
  } catch (const std::exception& error) {
    throw key_file_error(error.what());
  }
}

SecretBytes open_keystore_secret(const std::filesystem::path& file, std::string_view password) {
  std::error_code probe;
  // Only a definite absence counts as missing. When the probe itself fails, for example on a
  // folder that may not be searched, the read below is tried and reports the file as unreadable.
  if (!std::filesystem::exists(file, probe) && !probe) throw NodeError::not_found(std::string(sentence::kKeyFileMissing));
  std::string content;
  try {
    content = files::read_file(file);
  } catch (const NodeError&) {
    throw NodeError::storage(std::string(sentence::kKeyFileUnreadable));
  }
  auto secret = decrypt_keystore_json(content, password);
  // An empty result means the MAC did not match, so only this case is reported as Unauthorized;
  // damaged files have already thrown.
  if (!secret) throw NodeError::coded(std::string(sentence::kWrongPassword), ErrorCode::Unauthorized);
  return std::move(*secret);
}

LocalSigner open_keystore(const std::filesystem::path& file, std::string_view password) {
  const SecretBytes secret = open_keystore_secret(file, password);
  try {
    return LocalSigner::from_secret(secret);
  } catch (const NodeError&) {
    // The password matched, so the file holds what was written into it: a value that is no key.
    throw damaged();
  }
}

}  // namespace vortan::features::wallet
