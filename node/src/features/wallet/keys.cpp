/*
 * Reads an import request as a private key or a recovery phrase and derives the signing key from
 * it. The password is checked first, then the shape of the input; a phrase takes the longer path
 * through its seed and the account secret, and both paths end in LocalSigner::from_secret. Errors
 * from lower layers are replaced by one fixed sentence that fits what the user typed.
 */
#include "features/wallet/keys.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/sentences.hpp"
#include "base/text.hpp"
#include "features/wallet/mnemonic.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::wallet {
namespace {

constexpr std::string_view invalid_key_text = sentence::kInvalidPrivateKey;
constexpr std::string_view invalid_phrase_text = sentence::kInvalidPhrase;
constexpr std::string_view input_shape_text = sentence::kWalletSecretShape;

bool all_hex_digits(std::string_view digits) {
  return std::all_of(digits.begin(), digits.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

LocalSigner LocalSigner::from_secret(const SecretBytes& secret) {
  // Must precede first<32>(), which is undefined on a shorter span.
  if (secret.size() != 32) throw NodeError::invalid_input(std::string(invalid_key_text));
  try {
    return LocalSigner(chain::SigningKey::from_secret(secret.view().first<32>()));
  } catch (const NodeError&) {
    throw NodeError::invalid_input(std::string(invalid_key_text));
  }
}

chain::Signature LocalSigner::sign_message(std::string_view message) const {
  return key_.sign_digest(personal_message_hash(message));
}

void check_password(std::string_view password) {
  if (text::char_count(password) < 8) throw NodeError::invalid_input(std::string(sentence::kShortPassword));
}

ImportInput check_import_input(const ImportRequest& request) {
  check_password(request.password);
  const std::string_view trimmed = text::trim(request.input);
  const bool prefixed = trimmed.starts_with("0x");
  // Only the exact length makes the input a key candidate: 64 characters, or 66 with a lower-case
  // "0x". A phrase can also be 64 characters long, so text with a character that is not a hex
  // digit falls through to the word rules instead of failing here.
  if ((prefixed && trimmed.size() == 66) || (!prefixed && trimmed.size() == 64)) {
    const std::string_view digits = trimmed.substr(prefixed ? 2 : 0);
    if (all_hex_digits(digits)) {
      auto decoded = hex::decode(digits);
      if (!decoded || decoded->size() != 32) throw NodeError::invalid_input(std::string(invalid_key_text));
      PrivateKeyInput key{SecretBytes(std::span<const std::uint8_t>(*decoded))};
      // Wiped only after the key has been built from this buffer; the other order would hand on 32
      // zero bytes.
      OPENSSL_cleanse(decoded->data(), decoded->size());
      return key;
    }
  }
  const auto words = text::split_whitespace(trimmed);
  const std::size_t count = words.size();
  // Leaves 12, 15, 18, 21 or 24 words. Input that is neither a key nor a phrase, empty text
  // included, also ends here.
  if (count < 12 || count > 24 || count % 3 != 0) throw NodeError::invalid_input(std::string(input_shape_text));
  std::string joined;
  for (const auto word : words) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  std::string lowered = text::to_lower(joined);
  PhraseInput phrase{SecretBytes(std::string_view(lowered))};
  OPENSSL_cleanse(joined.data(), joined.size());
  OPENSSL_cleanse(lowered.data(), lowered.size());
  return phrase;
}

SecretBytes signer_from_phrase(std::string_view phrase) {
  const auto seed = phrase_seed(phrase);
  if (!seed) throw NodeError::invalid_input(std::string(invalid_phrase_text));
  auto secret = account_secret(*seed);
  if (!secret) throw NodeError::invalid_input(std::string(invalid_phrase_text));
  return std::move(*secret);
}

LocalSigner signer_from_secret(const ImportRequest& request) {
  const ImportInput input = check_import_input(request);
  if (const auto* key = std::get_if<PrivateKeyInput>(&input)) return LocalSigner::from_secret(key->key);
  const SecretBytes secret = signer_from_phrase(std::get<PhraseInput>(input).phrase.text());
  try {
    // from_secret would complain about a private key, which the user never typed, so its error is
    // replaced by the phrase sentence.
    return LocalSigner::from_secret(secret);
  } catch (const NodeError&) {
    throw NodeError::invalid_input(std::string(invalid_phrase_text));
  }
}

std::string import_key(const ImportRequest& request) { return signer_from_secret(request).address().text(); }

}  // namespace vortan::features::wallet
