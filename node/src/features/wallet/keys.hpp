// The rules that turn what a user types (a password, a recovery phrase or a hexadecimal private
// key) into the in-node signing key, and that key itself. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/secret.hpp"
#include "chain/signing_key.hpp"

namespace vortan::features::wallet {

// The in-node secp256k1 key: signs digests, personal messages and (through the chain client)
// transactions. Every copy wipes its secret when dropped.
class LocalSigner {
 public:
  // Throws NodeError::invalid_input(sentence::kInvalidPrivateKey) for a scalar of 0 or not below n.
  static LocalSigner from_secret(const SecretBytes& secret);

  const chain::Address& address() const { return key_.address(); }
  const chain::SigningKey& key() const { return key_; }

  chain::Signature sign_hash(const chain::Hash& digest) const {
    return key_.sign_digest(digest);
  }
  // Over keccak-256 of "\x19Ethereum Signed Message:\n", the length in decimal and the message.
  chain::Signature sign_message(std::string_view message) const;

 private:
  explicit LocalSigner(chain::SigningKey key) : key_(std::move(key)) {}
  chain::SigningKey key_;
};

using chain::personal_message_hash;

struct PrivateKeyInput {
  SecretBytes key;  // 32 bytes
};
struct PhraseInput {
  SecretBytes phrase;  // words joined by single spaces, lower case
};
using ImportInput = std::variant<PrivateKeyInput, PhraseInput>;

struct ImportRequest {
  std::string_view input;
  std::string_view password;
};

// "The password needs at least 8 characters." for fewer than 8 characters, counted as entered.
void check_password(std::string_view password);
// The password rule, then the input read as a hexadecimal private key or as a 12 to 24 word phrase.
ImportInput check_import_input(const ImportRequest& request);
// The signer that importing the input gives, after every rule of check_import_input; InvalidInput
// sentence::kInvalidPrivateKey or sentence::kInvalidPhrase for a key that cannot be one.
LocalSigner signer_from_secret(const ImportRequest& request);
// Only the address text that importing the input would give, with the same rules and errors as
// signer_from_secret; nothing is stored. The replace rules compare it with the stored wallet.
std::string import_key(const ImportRequest& request);
// Not a signer: the 32-byte secret on m/44'/60'/0'/0/0 of an English phrase (words joined by
// single spaces, no word-count rule); InvalidInput sentence::kInvalidPhrase.
SecretBytes signer_from_phrase(std::string_view phrase);

}  // namespace vortan::features::wallet
