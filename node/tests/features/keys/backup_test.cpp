// The backup-words challenge: its draws, the digest of a typed word, the check, and the stored
// JSON form with what makes it unreadable.
#include "features/keys/backup.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/hex.hpp"
#include "base/json/reader.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::keys::backup {
namespace {

// Twelve different words, so that typing two of them in each other's place is a real mistake.
const std::vector<std::string_view> kWords = {"abandon", "ability", "able",    "about",  "above",   "absent",
                                              "absorb",  "abstract", "absurd", "abuse",  "access",  "accident"};

// The right answer to a challenge. Its positions count from 1, as a person counts words, so
// position 1 is `kWords[0]`.
std::vector<std::string> typed_for(const Challenge& challenge) {
  std::vector<std::string> typed;
  for (const auto index : challenge.indices) typed.emplace_back(kWords[index - 1]);
  return typed;
}

// The expected digest is built by hand from the label, the 32 raw salt bytes, the position as one
// byte and the word. Stored hashes depend on this exact layout: a change to any part would make
// pending challenges fail.
TEST(BackupWords, DigestCoversLabelSaltPositionAndNormalisedWord) {
  std::array<std::uint8_t, 32> salt{};
  salt[0] = 7;
  const std::array<std::uint8_t, 1> position{5};
  const auto expected = core::merkle::keccak256_concat(
      {core::bytes_of("vortan-backup-word-v1"), salt, position, core::bytes_of("straße")});
  EXPECT_EQ(word_digest(salt, 5, "straße"), expected);
  // White space around the word is dropped and capitals are lowered, but "ss" and "ß" are not made
  // equal here.
  EXPECT_EQ(word_digest(salt, 5, " \tSTRASSE\n"), word_digest(salt, 5, "strasse"));
  // Full lower-casing, not ASCII only.
  EXPECT_EQ(word_digest(salt, 5, "ÀBC"), word_digest(salt, 5, "àbc"));
  // The same word under another position gives another digest, so a hash cannot serve for a
  // different place in the phrase.
  EXPECT_NE(word_digest(salt, 6, "straße"), expected);
}

// Each draw has strictly rising positions, hence no duplicates, all within 1 to 12.
TEST(BackupWords, ChallengesDrawThreeAscendingPositionsWithFreshSalts) {
  std::set<std::string> salts;
  std::set<int> seen;
  for (int draw = 0; draw < 200; ++draw) {
    const auto challenge = new_challenge(kWords);
    EXPECT_LT(challenge.indices[0], challenge.indices[1]);
    EXPECT_LT(challenge.indices[1], challenge.indices[2]);
    EXPECT_GE(challenge.indices[0], 1);
    EXPECT_LE(challenge.indices[2], 12);
    for (const auto index : challenge.indices) seen.insert(index);
    // 32 bytes of salt as hex digits.
    EXPECT_EQ(challenge.salt.size(), 64U);
    salts.insert(challenge.salt);
    EXPECT_TRUE(check_words(challenge, typed_for(challenge)));
  }
  EXPECT_EQ(salts.size(), 200U);
  // With three of twelve drawn evenly, a given position is missed 200 times with a chance of 0.75
  // to the power of 200, so this does not fail by bad luck.
  EXPECT_EQ(seen.size(), 12U);
}

TEST(BackupWords, CheckTable) {
  const auto challenge = new_challenge(kWords);
  const auto right = typed_for(challenge);
  std::string shouted = right[1];
  for (auto& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::vector<std::string> typed;
    bool accepted;
  };
  // The count must be exactly three: a fourth word is refused even after three right ones, and two
  // right ones are not enough.
  const std::vector<Case> cases = {
      {"right words", right, true},
      {"padded and capitalised", {"  " + right[0] + "\t", "\n" + right[1], right[2] + " "}, true},
      {"capitals", {right[0], shouted, right[2]}, true},
      {"wrong order", {right[1], right[0], right[2]}, false},
      {"one wrong word", {right[0], right[1], "zoo"}, false},
      {"two words", {right[0], right[1]}, false},
      {"four words", {right[0], right[1], right[2], right[2]}, false},
  };
  for (const auto& row : cases) EXPECT_EQ(check_words(challenge, row.typed), row.accepted) << row.name;

  // Salts that do not decode to 32 bytes: 62 digits, an "x" among 64 characters, a final "g", and
  // 66 digits. The check answers false for them and does not throw, even though the words are
  // right.
  for (const std::string& salt : {challenge.salt.substr(2), "0x" + challenge.salt.substr(2),
                                 challenge.salt.substr(0, 63) + "g", challenge.salt + "00"}) {
    Challenge damaged = challenge;
    damaged.salt = salt;
    EXPECT_FALSE(check_words(damaged, right)) << salt;
  }
  // Hex digits in capitals decode to the same bytes, so the words still match.
  Challenge upper = challenge;
  for (auto& c : upper.salt) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(check_words(upper, right));
}

TEST(BackupWords, StoredForm) {
  // With no challenge the member is left out when written; when read, a null one counts as absent
  // and unknown members are ignored.
  EXPECT_EQ(to_json(Backup{true, std::nullopt}), R"({"confirmed":true})");
  Challenge challenge{{2, 5, 11}, std::string(64, 'a'), {std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'd')}};
  const std::string pending = to_json(Backup{false, challenge});
  EXPECT_EQ(pending, R"({"confirmed":false,"challenge":{"indices":[2,5,11],"salt":")" + std::string(64, 'a') +
                         R"(","hashes":[")" + std::string(64, 'b') + R"(",")" + std::string(64, 'c') + R"(",")" +
                         std::string(64, 'd') + R"("]}})");
  EXPECT_EQ(from_json(pending), (Backup{false, challenge}));
  EXPECT_EQ(from_json(R"({"confirmed":true,"challenge":null,"extra":1})"), (Backup{true, std::nullopt}));

  // Each text breaks one rule: it is no JSON, the flag is missing or no boolean, there are too few
  // positions or hashes, the salt is missing, or a position of 300 does not fit in the one byte
  // that the digest takes.
  for (const char* unreadable :
       {"not json", R"({})", R"({"confirmed":"yes"})",
        R"({"confirmed":false,"challenge":{"indices":[1,2],"salt":"","hashes":["","",""]}})",
        R"({"confirmed":false,"challenge":{"indices":[1,2,300],"salt":"","hashes":["","",""]}})",
        R"({"confirmed":false,"challenge":{"indices":[1,2,3],"hashes":["","",""]}})",
        R"({"confirmed":false,"challenge":{"indices":[1,2,3],"salt":"","hashes":["",""]}})"}) {
    EXPECT_THROW(from_json(unreadable), json::Error) << unreadable;
  }
}

}  // namespace
}  // namespace vortan::features::keys::backup
