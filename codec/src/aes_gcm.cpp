/*
 * Seals and opens messages with AES-256-GCM through OpenSSL's EVP interface. The constructor
 * expands the key once into a context that is afterwards only copied; each seal or open works on
 * its own copy and sets just the nonce there. Both feed the associated data first, then the text,
 * then finalise. A failed constructor throws, while seal and open report failure as false.
 */
#include "aes_gcm.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

namespace vortan::codec {

namespace {

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// OpenSSL takes lengths as int; longer inputs go in pieces.
constexpr std::size_t piece = std::size_t{1} << 30;

Context fresh_copy(EVP_CIPHER_CTX* keyed) {
  Context context(EVP_CIPHER_CTX_new());
  if (!context || EVP_CIPHER_CTX_copy(context.get(), keyed) != 1) return nullptr;
  return context;
}

// A null out marks the input as associated data, which EVP authenticates without producing output.
// GCM writes as many bytes as it reads, so done serves as offset for both sides. 2.5 GiB goes as
// 1, 1 and 0.5 GiB; empty input makes no call and succeeds.
template <typename Update>
bool feed(EVP_CIPHER_CTX* context, core::ByteSlice input, std::uint8_t* out, Update update) {
  for (std::size_t done = 0; done < input.size();) {
    const std::size_t length = std::min(piece, input.size() - done);
    int written = 0;
    if (update(context, out ? out + done : nullptr, &written, input.data() + done, static_cast<int>(length)) != 1) {
      return false;
    }
    done += length;
  }
  return true;
}

}  // namespace

AesGcm::AesGcm(std::span<const std::uint8_t, 32> key) : keyed_(EVP_CIPHER_CTX_new()) {
  if (keyed_ == nullptr || EVP_EncryptInit_ex(keyed_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here;
    // freeing null is harmless.
    EVP_CIPHER_CTX_free(keyed_);
    throw std::bad_alloc();
  }
}

AesGcm::~AesGcm() { EVP_CIPHER_CTX_free(keyed_); }

bool AesGcm::seal(std::span<const std::uint8_t, gcm_nonce_len> nonce, core::ByteSlice associated,
                  core::ByteSlice plaintext, std::span<std::uint8_t> out) const {
  Context context = fresh_copy(keyed_);
  if (!context || EVP_EncryptInit_ex(context.get(), nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!feed(context.get(), associated, nullptr, EVP_EncryptUpdate)) return false;
  if (!feed(context.get(), plaintext, out.data(), EVP_EncryptUpdate)) return false;
  int written = 0;
  // GCM's final step adds no ciphertext, but the tag can be read only after it. Requires out to
  // hold plaintext.size() + gcm_tag_len bytes.
  if (EVP_EncryptFinal_ex(context.get(), out.data() + plaintext.size(), &written) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcm_tag_len),
                             out.data() + plaintext.size()) == 1;
}

bool AesGcm::open(std::span<const std::uint8_t, gcm_nonce_len> nonce, core::ByteSlice associated,
                  core::ByteSlice sealed, std::span<std::uint8_t> out) const {
  // Requires at least gcm_tag_len bytes in sealed, as the subtraction is unsigned.
  const core::ByteSlice ciphertext = sealed.first(sealed.size() - gcm_tag_len);
  std::uint8_t tag[gcm_tag_len];
  std::copy(sealed.end() - gcm_tag_len, sealed.end(), tag);
  Context context = fresh_copy(keyed_);
  // The keyed context was set up for encryption; reinitialising the same cipher for decryption
  // keeps its key schedule.
  if (!context || EVP_DecryptInit_ex(context.get(), nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!feed(context.get(), associated, nullptr, EVP_DecryptUpdate)) return false;
  // Plaintext reaches out before the tag is checked, so on false the caller must discard what out
  // holds.
  if (!feed(context.get(), ciphertext, out.data(), EVP_DecryptUpdate)) return false;
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcm_tag_len), tag) != 1) return false;
  int written = 0;
  // The final step compares the tag set above and fails on a mismatch.
  return EVP_DecryptFinal_ex(context.get(), out.data() + ciphertext.size(), &written) == 1;
}

}  // namespace vortan::codec
