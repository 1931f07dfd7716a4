// English recovery phrases (BIP-39) and the derivation of the account key on m/44'/60'/0'/0/0
// (BIP-32). Pure apart from the random generator of `new_phrase`; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace vortan::features::wallet {

// The 2048 words of the standard English list, in order.
std::span<const std::string_view> english_words();

// The phrase of the entropy: words joined by single spaces. Requires: 16, 20, 24, 28 or 32 bytes
// (an Internal coded NodeError otherwise).
SecretBytes phrase_from_entropy(std::span<const std::uint8_t> entropy);
// Twelve words from 16 fresh random bytes; NodeError Storage "the random generator failed" when
// the generator fails, a detail that the callers put into their key file error.
SecretBytes new_phrase();

// The 64-byte seed of a phrase of listed words (single spaces, lower case) whose checksum holds,
// with an empty passphrase; none for anything else.
std::optional<SecretBytes> phrase_seed(std::string_view phrase);

// The 32-byte secret at m/44'/60'/0'/0/0 below a seed; none in the vanishing case of an invalid child.
// NodeError Storage "HMAC-SHA512 failed" when OpenSSL fails.
std::optional<SecretBytes> account_secret(const SecretBytes& seed);

}  // namespace vortan::features::wallet
