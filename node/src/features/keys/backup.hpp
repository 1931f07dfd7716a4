// The backup-words check: when a new 12-word phrase is shown, three of its positions are drawn
// and only salted digests of those words are kept; the user proves the backup by typing the
// three words back. Also the stored form of the backup state (settings key `keys.backup`).
// Pure apart from the random generator; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vortan/core/digest.hpp"

namespace vortan::features::keys::backup {

struct Challenge {
  std::array<std::uint8_t, 3> indices{};  // one-based positions, ascending
  std::string salt;                       // 64 lower-case hexadecimal digits
  std::array<std::string, 3> hashes;      // word digests in the order of `indices`, lower-case hex

  friend bool operator==(const Challenge&, const Challenge&) = default;
};

struct Backup {
  bool confirmed = false;
  std::optional<Challenge> challenge;

  friend bool operator==(const Backup&, const Backup&) = default;
};

// Keccak-256 of "vortan-backup-word-v1", the salt, the position byte and the word without the
// white space around it, fully lower-cased.
core::Digest word_digest(std::span<const std::uint8_t, 32> salt, std::uint8_t position, std::string_view word);

// Three distinct positions drawn uniformly, a fresh salt and the digests of those words.
// Requires: 3 to 255 words (an Internal coded NodeError otherwise). A failure of the random
// generator is a Crypto coded NodeError.
Challenge new_challenge(std::span<const std::string_view> words);

// Whether exactly three typed words match the challenge in the order of its positions. A salt
// that is not 32 bytes of hexadecimal never matches.
bool check_words(const Challenge& challenge, std::span<const std::string> typed);

// Compact JSON, keys in the order confirmed, challenge (left out when none), and within the
// challenge indices, salt, hashes: a confirmed state is exactly {"confirmed":true}.
std::string to_json(const Backup& backup);
// Unknown keys are skipped and a null challenge is none. Throws json::Error for anything that
// does not have the form.
Backup from_json(std::string_view text);

}  // namespace vortan::features::keys::backup
