/*
 * Carries a wallet from random bytes to its account key. Entropy plus a few bits of its SHA-256 is
 * cut into 11-bit word indices to make a phrase. phrase_seed packs the words back into bits to
 * test that checksum, then stretches the phrase text into a seed, and account_secret walks five
 * BIP-32 steps down from the seed, replacing the key and chain code at each one. A phrase or key
 * that does not qualify comes back as none, while a failing HMAC or random generator throws.
 */
#include "features/wallet/mnemonic.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/error.hpp"
#include "features/wallet/english_words.hpp"

namespace vortan::features::wallet {
namespace {

// Created on first use and shared by all callers; C++ makes that first initialisation thread-safe,
// and later calls only take the context as const.
const secp256k1_context* context() {
  static const secp256k1_context* shared = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
  return shared;
}

// The 64 bytes are split by account_secret: the left 32 are key material, the right 32 the chain
// code.
SecretBytes hmac_sha512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  SecretBytes out(64);
  unsigned int length = 64;
  if (HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length) ==
      nullptr) {
    throw NodeError::storage("HMAC-SHA512 failed");
  }
  return out;
}

// Binary search, so the list must be in ascending byte order. lower_bound gives the first word not
// below the one sought, hence the equality test. An empty word gives -1.
int word_index(std::string_view word) {
  const auto words = english_words();
  const auto found = std::lower_bound(words.begin(), words.end(), word);
  if (found == words.end() || *found != word) return -1;
  return static_cast<int>(found - words.begin());
}

}  // namespace

std::span<const std::string_view> english_words() { return english_word_list(); }

SecretBytes phrase_from_entropy(std::span<const std::uint8_t> entropy) {
  if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0) {
    throw NodeError::coded("The entropy of a phrase is 16 to 32 bytes in steps of 4.", ErrorCode::Internal);
  }
  std::array<std::uint8_t, 32> checksum{};
  SHA256(entropy.data(), entropy.size(), checksum.data());
  // One checksum bit per 32 bits of entropy makes the total a multiple of 11: 16 bytes give 128 +
  // 4 = 132 bits, or 12 words; 32 bytes give 256 + 8 = 264 bits, or 24 words.
  const std::size_t bits = entropy.size() * 8 + entropy.size() / 4;
  auto bit = [&](std::size_t i) -> unsigned {
    // Bits are numbered from the top of each byte. Past the end of the entropy they come from the
    // hash: with 16 bytes, bit 128 is the highest bit of checksum[0].
    const std::uint8_t byte = i / 8 < entropy.size() ? entropy[i / 8] : checksum[i / 8 - entropy.size()];
    return (byte >> (7 - i % 8)) & 1U;
  };
  std::string phrase;
  for (std::size_t start = 0; start < bits; start += 11) {
    unsigned index = 0;
    for (std::size_t i = start; i < start + 11; ++i) index = (index << 1) | bit(i);
    if (!phrase.empty()) phrase.push_back(' ');
    phrase.append(english_words()[index]);
  }
  SecretBytes result(phrase);
  OPENSSL_cleanse(phrase.data(), phrase.size());
  return result;
}

SecretBytes new_phrase() {
  SecretBytes entropy(16);
  if (RAND_bytes(entropy.data(), 16) != 1) throw NodeError::storage("the random generator failed");
  return phrase_from_entropy(entropy.view());
}

std::optional<SecretBytes> phrase_seed(std::string_view phrase) {
  std::vector<int> indices;
  std::size_t pos = 0;
  // The bound is inclusive so that a trailing space still yields an empty last word, which
  // word_index refuses; an empty phrase and doubled spaces fail the same way. After the last word
  // pos becomes size + 1 and ends the loop.
  while (pos <= phrase.size()) {
    const std::size_t space = std::min(phrase.find(' ', pos), phrase.size());
    const int index = word_index(phrase.substr(pos, space - pos));
    if (index < 0) return std::nullopt;
    indices.push_back(index);
    pos = space + 1;
  }
  const std::size_t count = indices.size();
  if (count < 12 || count > 24 || count % 3 != 0) return std::nullopt;
  const std::size_t total_bits = count * 11;
  // Twelve words are 132 bits: 4 of checksum and 16 bytes of entropy. Twenty-four are 264 bits: 8
  // and 32 bytes.
  const std::size_t checksum_bits = total_bits / 33;
  const std::size_t entropy_bytes = (total_bits - checksum_bits) / 8;
  // Rounded up, as 132 bits need 17 bytes. The loop only sets bits, so it relies on a buffer that
  // starts as zeros.
  SecretBytes bits_bytes((total_bits + 7) / 8);
  for (std::size_t w = 0; w < count; ++w) {
    for (std::size_t b = 0; b < 11; ++b) {
      if ((static_cast<unsigned>(indices[w]) >> (10 - b)) & 1U) {
        const std::size_t i = w * 11 + b;
        bits_bytes.data()[i / 8] |= static_cast<std::uint8_t>(0x80U >> (i % 8));
      }
    }
  }
  std::array<std::uint8_t, 32> checksum{};
  // Hashes the entropy bytes alone; the phrase's own checksum bits follow them and are compared
  // one by one below.
  SHA256(bits_bytes.data(), entropy_bytes, checksum.data());
  for (std::size_t i = 0; i < checksum_bits; ++i) {
    const unsigned expected = (checksum[i / 8] >> (7 - i % 8)) & 1U;
    const std::size_t at = entropy_bytes * 8 + i;
    const unsigned actual = (bits_bytes.data()[at / 8] >> (7 - at % 8)) & 1U;
    if (expected != actual) return std::nullopt;
  }
  SecretBytes seed(64);
  static constexpr std::string_view salt = "mnemonic";
  // The seed comes from the phrase's text, not its entropy, so a different spacing would give
  // another wallet; the strict parsing above rules that out.
  if (PKCS5_PBKDF2_HMAC(phrase.data(), static_cast<int>(phrase.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 2048,
                        EVP_sha512(), 64, seed.data()) != 1) {
    return std::nullopt;
  }
  return seed;
}

std::optional<SecretBytes> account_secret(const SecretBytes& seed) {
  static constexpr std::string_view master_key = "Bitcoin seed";
  SecretBytes node = hmac_sha512({reinterpret_cast<const std::uint8_t*>(master_key.data()), master_key.size()},
                                 seed.view());
  SecretBytes key(node.view().first(32));
  SecretBytes chain_code(node.view().subspan(32));
  if (!secp256k1_ec_seckey_verify(context(), key.data())) return std::nullopt;
  // The top bit marks a hardened step: 0x8000002C is 44', 0x8000003C is 60' and 0x80000000 is 0'.
  // The last two steps are plain.
  static constexpr std::array<std::uint32_t, 5> path = {0x8000002CU, 0x8000003CU, 0x80000000U, 0U, 0U};
  for (const std::uint32_t index : path) {
    // 33 bytes of key followed by 4 of index. A hardened step leaves byte 0 at zero and puts the
    // private key after it; a plain step fills all 33 with the compressed public key.
    SecretBytes data(37);
    if (index & 0x80000000U) {
      std::copy_n(key.data(), 32, data.data() + 1);
    } else {
      secp256k1_pubkey point;
      if (!secp256k1_ec_pubkey_create(context(), &point, key.data())) return std::nullopt;
      std::size_t length = 33;
      secp256k1_ec_pubkey_serialize(context(), data.data(), &length, &point, SECP256K1_EC_COMPRESSED);
    }
    // The index goes in big-endian: 0x8000002C becomes 80 00 00 2C.
    for (int i = 0; i < 4; ++i) data.data()[33 + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
    // Must run before the tweak below, since data and chain_code still describe the parent while
    // key is changed in place.
    SecretBytes child = hmac_sha512(chain_code.view(), data.view());
    // The tweak fails when the left half is not below the order or the sum is zero: BIP-32 calls
    // such a child invalid.
    if (!secp256k1_ec_seckey_tweak_add(context(), key.data(), child.data())) return std::nullopt;
    chain_code = SecretBytes(child.view().subspan(32));
  }
  return key;
}

}  // namespace vortan::features::wallet
