/*
 * Draws three word positions, keeps salted digests of those words, later checks typed words
 * against them, and turns that state into JSON and back. new_challenge and check_words both hash
 * through word_digest, so the salt, the one-based position and the normalising must agree on both
 * sides for a match. Loading goes through private Stored types and the json::Reader
 * specialisations, which turn lists of checked length into the fixed arrays of a Challenge.
 */
#include "features/keys/backup.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/json/reader.hpp"
#include "base/text.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::keys::backup {
namespace {

// Part of each digest: with another label, challenges already stored would no longer match.
constexpr std::string_view kWordLabel = "vortan-backup-word-v1";

void random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw NodeError::coded("The random generator failed.", ErrorCode::Crypto);
  }
}

// Uniform in 0..bound-1: draws above the largest multiple of `bound` are thrown back.
std::uint32_t random_below(std::uint32_t bound) {
  // For a bound of 12, limit is 4294967292 and the four values from there up are drawn again, so
  // each remainder comes from equally many values. A bound of 0 would divide by zero;
  // new_challenge passes at least 3.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  while (true) {
    std::array<std::uint8_t, 4> bytes{};
    random_bytes(bytes);
    const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | bytes[3];
    if (value < limit) return value % bound;
  }
}

template <std::size_t N, class T>
std::array<T, N> exactly(std::vector<T> items, json::Cursor& cursor, std::string_view what) {
  if (items.size() != N) {
    throw json::Error("invalid length " + std::to_string(items.size()) + ", expected " + std::to_string(N) + " " +
                          std::string(what),
                      cursor.current().position);
  }
  std::array<T, N> out;
  std::move(items.begin(), items.end(), out.begin());
  return out;
}

// Holds the lists as vectors, so that exactly() can report a wrong count before they become
// arrays.
struct StoredChallenge {
  std::vector<std::uint8_t> indices;
  std::string salt;
  std::vector<std::string> hashes;
};

struct StoredBackup {
  bool confirmed = false;
  std::optional<Challenge> challenge;
};

}  // namespace
}  // namespace vortan::features::keys::backup

namespace vortan::json {

// Checks the list lengths but not the digits: a salt that is not hexadecimal passes exactly()
// unseen and then fails in check_words.
template <>
struct Reader<features::keys::backup::Challenge> {
  static features::keys::backup::Challenge read(Cursor& cursor) {
    using features::keys::backup::StoredChallenge;
    auto stored = read_record<StoredChallenge>(cursor, "struct Challenge", required("indices", &StoredChallenge::indices),
                                               required("salt", &StoredChallenge::salt),
                                               required("hashes", &StoredChallenge::hashes));
    features::keys::backup::Challenge challenge;
    challenge.indices = features::keys::backup::exactly<3>(std::move(stored.indices), cursor, "indices");
    challenge.salt = std::move(stored.salt);
    challenge.hashes = features::keys::backup::exactly<3>(std::move(stored.hashes), cursor, "hashes");
    return challenge;
  }
};

template <>
struct Reader<features::keys::backup::StoredBackup> {
  static features::keys::backup::StoredBackup read(Cursor& cursor) {
    using features::keys::backup::StoredBackup;
    return read_record<StoredBackup>(cursor, "struct Backup", required("confirmed", &StoredBackup::confirmed),
                                     nullable("challenge", &StoredBackup::challenge));
  }
};

}  // namespace vortan::json

namespace vortan::features::keys::backup {

// The word comes last as the only part of varying length, so its bytes cannot be mistaken for
// another part's. " Apple " and "apple" give one digest, while the same word at another position
// gives a different one.
core::Digest word_digest(std::span<const std::uint8_t, 32> salt, std::uint8_t position, std::string_view word) {
  const std::string normalised = text::to_lower(text::trim(word));
  const std::array<std::uint8_t, 1> index{position};
  return core::merkle::keccak256_concat({core::bytes_of(kWordLabel), salt, index, core::bytes_of(normalised)});
}

Challenge new_challenge(std::span<const std::string_view> words) {
  // With fewer than 3 words the loop below could never find three distinct positions; above 255 a
  // one-based position might not fit its byte.
  if (words.size() < 3 || words.size() > 255) {
    throw NodeError::coded("A backup challenge needs 3 to 255 words.", ErrorCode::Internal);
  }
  std::vector<std::uint32_t> positions;
  while (positions.size() < 3) {
    const auto drawn = random_below(static_cast<std::uint32_t>(words.size()));
    if (std::find(positions.begin(), positions.end(), drawn) == positions.end()) positions.push_back(drawn);
  }
  // Sorted before hashing, so that indices and hashes share one order: draws of 7, 2 and 11 become
  // the indices 3, 8 and 12, hashed from words[2], words[7] and words[11].
  std::sort(positions.begin(), positions.end());
  std::array<std::uint8_t, 32> salt{};
  random_bytes(salt);
  Challenge challenge;
  challenge.salt = hex::encode(salt);
  for (std::size_t j = 0; j < 3; ++j) {
    challenge.indices[j] = static_cast<std::uint8_t>(positions[j] + 1);
    challenge.hashes[j] = hex::encode(word_digest(salt, challenge.indices[j], words[positions[j]]));
  }
  return challenge;
}

bool check_words(const Challenge& challenge, std::span<const std::string> typed) {
  // hex::decode would also take a "0x" prefix, which a stored salt never has.
  if (challenge.salt.size() != 64) return false;
  const auto salt = hex::decode(challenge.salt);
  // The size is checked before the span of fixed extent is made, which requires exactly 32 bytes.
  if (!salt || salt->size() != 32 || typed.size() != 3) return false;
  const std::span<const std::uint8_t, 32> salt_bytes(salt->data(), 32);
  for (std::size_t j = 0; j < 3; ++j) {
    if (hex::encode(word_digest(salt_bytes, challenge.indices[j], typed[j])) != challenge.hashes[j]) return false;
  }
  return true;
}

std::string to_json(const Backup& backup) {
  // The ordered document keeps the insertion order; a plain nlohmann::json would sort challenge
  // before confirmed.
  nlohmann::ordered_json document = {{"confirmed", backup.confirmed}};
  if (backup.challenge) {
    document["challenge"] = {
        {"indices", backup.challenge->indices},
        {"salt", backup.challenge->salt},
        {"hashes", backup.challenge->hashes},
    };
  }
  return document.dump();
}

Backup from_json(std::string_view text) {
  const auto stored = json::read<StoredBackup>(text);
  return Backup{stored.confirmed, stored.challenge};
}

}  // namespace vortan::features::keys::backup
