// AES-256-GCM through OpenSSL's EVP interface, keyed once and then used for any number of seals and
// opens. OpenSSL picks the processor's AES and carry-less multiplication instructions when it has
// them. Every call works on its own copy of the keyed context, so one key may be used from several
// threads at once.
#pragma once

#include <cstdint>
#include <span>

#include "vortan/core/digest.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace vortan::codec {

inline constexpr std::size_t gcm_nonce_len = 12;
inline constexpr std::size_t gcm_tag_len = 16;

class AesGcm {
 public:
  explicit AesGcm(std::span<const std::uint8_t, 32> key);
  ~AesGcm();
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // out receives the ciphertext (plaintext.size() bytes) followed by the 16-byte tag.
  // Requires: out.size() == plaintext.size() + 16. False when the cipher fails.
  bool seal(std::span<const std::uint8_t, gcm_nonce_len> nonce, core::ByteSlice associated, core::ByteSlice plaintext,
            std::span<std::uint8_t> out) const;
  // sealed is ciphertext ‖ tag; out receives the plaintext. False when the tag does not match.
  // Requires: sealed.size() >= 16 and out.size() == sealed.size() - 16.
  bool open(std::span<const std::uint8_t, gcm_nonce_len> nonce, core::ByteSlice associated, core::ByteSlice sealed,
            std::span<std::uint8_t> out) const;

 private:
  EVP_CIPHER_CTX* keyed_;
};

}  // namespace vortan::codec
