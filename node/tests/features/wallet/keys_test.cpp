/*
 * Checks the way from typed secret to signing key: the password and the shape of the input are
 * judged first, then the key range or the phrase's words and checksum, and last the address is
 * derived. Expected seeds, addresses and digests are fixed strings, so an error shared by both
 * directions of a conversion still shows. Refusals are compared by their exact sentence, since
 * that is what tells one failed step from another.
 */
#include "features/wallet/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "features/wallet/mnemonic.hpp"

namespace vortan::features::wallet {
namespace {

constexpr std::string_view password = "correct horse";
const std::string abandon_about =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

std::string error_text(const ImportRequest& request) {
  try {
    (void)signer_from_secret(request);
  } catch (const NodeError& error) {
    return error.text();
  }
  return "accepted";
}

TEST(Mnemonic, StandardPhraseGivesTheKnownAccount) {
  // The password does not enter the derivation: this is the account that the phrase gives with an
  // empty passphrase.
  const auto signer = signer_from_secret({abandon_about, password});
  EXPECT_EQ(signer.address().text(), "0x9858effd232b4033e47d90003d41ec34ecaeda94");
}

TEST(Mnemonic, WordListAndEntropyRoundTrip) {
  const auto words = english_words();
  // 2048 words make each word worth 11 bits, which the two phrases below depend on.
  ASSERT_EQ(words.size(), 2048U);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
  // 128 zero bits and a 4-bit checksum fill twelve words of 11 bits. Eleven words are index 0, and
  // the last holds 7 zero bits and the checksum, which gives "about" instead of "abandon".
  const std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(phrase_from_entropy(zeros).text(), abandon_about);
  // 256 one bits and an 8-bit checksum fill 24 words. The last word holds 3 entropy bits and the
  // whole checksum, so it is not "zoo" like the others.
  const std::array<std::uint8_t, 32> ones = [] {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(0xFF);
    return bytes;
  }();
  EXPECT_EQ(phrase_from_entropy(ones).text(),
            "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote");
  // Several draws make it unlikely that a wrong checksum passes by luck.
  for (int i = 0; i < 4; ++i) {
    const SecretBytes phrase = new_phrase();
    EXPECT_TRUE(phrase_seed(phrase.text()).has_value());
    EXPECT_NO_THROW((void)signer_from_secret({phrase.text(), password}));
  }
}

TEST(Mnemonic, SeedMatchesTheStandardVector) {
  // The reference seed of "abandon ... about" with an empty passphrase.
  const auto seed = phrase_seed(abandon_about);
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(hex::encode(seed->view()),
            "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc19a5ac40b389cd370d086206dec8aa6c4"
            "3daea6690f20ad3d8d48b2d2ce9e38e4");
}

TEST(ImportRules, Table) {
  const std::string digits = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
  const std::string mixed = "4C0883A69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
  const std::string shape = "Enter a 12 to 24 word recovery phrase or a 64-character hex private key.";
  const std::string key_text = "Invalid private key.";
  const std::string phrase_text = "This recovery phrase is not valid.";
  // The order of the secp256k1 group. A private key must lie between 1 and n - 1, so n itself is
  // refused and n_minus_1 is the largest that passes.
  const std::string n = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  const std::string n_minus_1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
  // Dropping the first eight characters, "abandon ", leaves eleven words, one below the minimum.
  const std::string eleven = abandon_about.substr(8);
  struct Case {
    std::string input;
    std::string pass;
    std::string expected;
  };
  // Three sentences mark three stages: input that is neither 64 hex digits nor an allowed word
  // count, a key out of range, and a phrase with an unknown word or a bad checksum. Thirteen words
  // fail by shape although they lie between 12 and 24. Cutting the last five characters removes
  // "about", so the phrase ending in "abandon" has only listed words and fails by checksum alone.
  // Eight spaces pass as a password, so it is not trimmed.
  const Case cases[] = {
      {"0x" + digits, std::string(password), "accepted"},
      {digits, std::string(password), "accepted"},
      {"0x" + mixed, std::string(password), "accepted"},
      {"  \n0x" + digits + "\t\n", std::string(password), "accepted"},
      {"0X" + digits, std::string(password), shape},
      {digits.substr(1), std::string(password), shape},
      {"0x" + digits.substr(1) + "g", std::string(password), shape},
      {std::string(64, '0'), std::string(password), key_text},
      {n, std::string(password), key_text},
      {std::string(64, 'f'), std::string(password), key_text},
      {n_minus_1, std::string(password), "accepted"},
      {eleven, std::string(password), shape},
      {abandon_about + " abandon", std::string(password), shape},
      {"  ABANDON abandon\tabandon\n\nabandon   abandon abandon abandon abandon abandon abandon abandon About \n",
       std::string(password), "accepted"},
      {abandon_about.substr(0, abandon_about.size() - 5) + "abandon", std::string(password), phrase_text},
      {abandon_about.substr(0, abandon_about.size() - 5) + "abandonx", std::string(password), phrase_text},
      // The password is looked at first, and its characters are counted, not its bytes.
      {"bad input", "seven77", "The password needs at least 8 characters."},
      {digits, "        ", "accepted"},
      {digits, "ééééééé", "The password needs at least 8 characters."},
      {digits, "éééééééé", "accepted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text({c.input, c.pass}), c.expected) << c.input << " / " << c.pass;
  }
}

TEST(ImportRules, InputKinds) {
  const auto key = check_import_input({"0x0000000000000000000000000000000000000000000000000000000000000001", password});
  ASSERT_TRUE(std::holds_alternative<PrivateKeyInput>(key));
  EXPECT_EQ(std::get<PrivateKeyInput>(key).key.size(), 32U);
  const auto phrase = check_import_input({" Zoo  ZOO zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong ", password});
  ASSERT_TRUE(std::holds_alternative<PhraseInput>(phrase));
  // The phrase comes back in lower case with single spaces, so later steps need not normalize it
  // again.
  EXPECT_EQ(std::get<PhraseInput>(phrase).phrase.text(), "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong");
  // Any word count the phrase rule allows passes here; the list and checksum come later.
  EXPECT_EQ(import_key({"0x41722a621b64a7d76e3b1e1648d6c78fd7457b50260fd9d158f37c8ffd9ebfb4", password}),
            "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23");
}

TEST(ImportRules, PhraseToSecretAppliesNoWordCount) {
  // The result is the 32-byte secret, not a signer object.
  EXPECT_EQ(signer_from_phrase(abandon_about).size(), 32U);
  try {
    (void)signer_from_phrase("abandon abandon");
    FAIL();
  } catch (const NodeError& error) {
    // Two words would be refused by shape in check_import_input; here they reach the phrase check
    // itself and get its sentence.
    EXPECT_EQ(error.text(), "This recovery phrase is not valid.");
  }
}

TEST(LocalSigner, PersonalMessageSignatureRecoversTheAddress) {
  const auto signer = signer_from_secret({abandon_about, password});
  const auto signature = signer.sign_message("hello");
  // Recovery gives this address only if the signer hashed the message in the same way as
  // personal_message_hash.
  EXPECT_EQ(chain::recover_address(personal_message_hash("hello"), signature), signer.address());
  // The digest of the standard's own example text.
  EXPECT_EQ(hex::encode(personal_message_hash("hello world")),
            "d9eba16ed0ecae432b71fe008c98cc872bb4cc214d3220a36f365326cf807d68");
}

}  // namespace
}  // namespace vortan::features::wallet
