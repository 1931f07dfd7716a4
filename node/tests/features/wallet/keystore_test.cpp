/*
 * Checks the encrypted key file first as JSON text and then as a file in the wallet folder. The
 * two levels report a wrong password differently: decrypt_keystore_json returns an empty result,
 * while open_keystore throws "Wrong password."; damaged or too costly documents throw a storage
 * error from both. The refusal tests start from a good document, change fields in it and compare
 * the exact sentence. Where cost matters they also measure time, because a refusal that comes
 * after the derivation would still have the right text.
 */
#include "features/wallet/keystore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <vector>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::wallet {
namespace {

// Written without 0x, because it is compared with hex::encode output and searched for inside the
// JSON.
const std::string known_key = "7a28b5ba57c53603b0b07b56bba752f7784bf506fa95edc395f5cf6c7514fe9d";

// The standard's PBKDF2 example file, password "testpassword".
const std::string pbkdf2_example_file =
    R"({"crypto":{"cipher":"aes-128-ctr","cipherparams":{"iv":"6087dab2f9fdbbfaddc31a909735c1e6"},"ciphertext":"5318b4d5bcd28de64ee5559e671353e16f075ecae9f99c7a79a38af5f869aa46","kdf":"pbkdf2","kdfparams":{"c":262144,"dklen":32,"prf":"hmac-sha256","salt":"ae3cd4e7013836a3df6bd7241b12db061dbe2c6785853cce422d148a624ce0bd"},"mac":"517ead924a9d0dc3124507e3393d175ce3ff7c1e96529c6c555ce9e51205e9b2"},"id":"3198bc9c-6672-5ab3-d995-4942343ae5b6","version":3})";

// The digits must be valid hex, since the decoded result is used without a check.
SecretBytes secret_of(const std::string& digits) {
  const auto bytes = hex::decode(digits);
  return SecretBytes(std::span<const std::uint8_t>(*bytes));
}

TEST(Keystore, WritesTheStandardShapeAndReadsItBack) {
  const SecretBytes secret = secret_of(known_key);
  const std::string json = encrypt_keystore_json(secret, "testpassword");
  const auto document = nlohmann::json::parse(json);
  EXPECT_EQ(document["version"], 3);
  // 32 hex digits and four hyphens make 36 characters. Index 14 comes after eight digits, a
  // hyphen, four digits and another hyphen, and holds the UUID version, 4 for a random one.
  EXPECT_EQ(document["id"].get<std::string>().size(), 36U);
  EXPECT_EQ(document["id"].get<std::string>()[14], '4');
  const auto& crypto = document["crypto"];
  EXPECT_EQ(crypto["cipher"], "aes-128-ctr");
  EXPECT_EQ(crypto["kdf"], "scrypt");
  // With no cost argument the writer uses n = 8192. The settings are stored in the file because
  // the reader needs the same ones to derive the key again.
  EXPECT_EQ(crypto["kdfparams"]["n"], 8192);
  EXPECT_EQ(crypto["kdfparams"]["r"], 8);
  EXPECT_EQ(crypto["kdfparams"]["p"], 1);
  EXPECT_EQ(crypto["kdfparams"]["dklen"], 32);
  // Two hex digits stand for one byte, so the salt has 32 bytes and the IV 16, one AES block.
  EXPECT_EQ(crypto["kdfparams"]["salt"].get<std::string>().size(), 64U);
  EXPECT_EQ(crypto["cipherparams"]["iv"].get<std::string>().size(), 32U);
  // The plain key must not appear anywhere in the text.
  EXPECT_EQ(json.find(known_key), std::string::npos);

  const auto opened = decrypt_keystore_json(json, "testpassword");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, secret);
  EXPECT_FALSE(decrypt_keystore_json(json, "testpassworD").has_value());
  // Every write draws a new salt, IV and id.
  EXPECT_NE(encrypt_keystore_json(secret, "testpassword"), json);
}

// Files written by ethers (scrypt) and the standard's own example (PBKDF2), password "testpassword".
TEST(Keystore, OpensFilesOfOtherWriters) {
  // Both ethers files spell the section "Crypto" with a capital and carry an address, unlike the
  // PBKDF2 example, so the reader has to accept either spelling.
  const std::string ethers_light =
      R"({"address":"008aeeda4d805471df9b2a5b0f38a0c3bcba786b","id":"1a7dd679-ca07-41a4-bf67-baa56bbbee55","version":3,"Crypto":{"cipher":"aes-128-ctr","cipherparams":{"iv":"b3ce60182449fc4b9cfd30c1584d2036"},"ciphertext":"ec443d028ce17e7c465365ac14bd677e66346c3570bc31761d8c68951363234b","kdf":"scrypt","kdfparams":{"salt":"2c62ebd813338bcc1e70e45ce4388c101354faa1dd27a3a3a9670ed61ad6956d","n":1024,"dklen":32,"p":1,"r":8},"mac":"4e17524b718834d8a0d505de6affefb9198e7da64cf5b4dd06d9e3f49e429335"}})";
  const std::string ethers_standard =
      R"({"address":"008aeeda4d805471df9b2a5b0f38a0c3bcba786b","id":"da28de09-dd17-4db5-922b-844fd8b2b264","version":3,"Crypto":{"cipher":"aes-128-ctr","cipherparams":{"iv":"7d71e6defa524bd04d2084ab6eadede2"},"ciphertext":"82736642131fb40760476155bc5931f3aa21f4fc6da63e807590e2e7f817342e","kdf":"scrypt","kdfparams":{"salt":"93306385cb11c3248a641bd03bd3391a02c77d9d3d3e82890f029bc4eb84b35f","n":262144,"dklen":32,"p":1,"r":8},"mac":"25cd65ba732ab00180916e868fe8be4c975f666dbedcb4c75225f81d9c1a2da7"}})";
  // All three files hold the same key under the same password, so one expected value serves for n
  // = 1024, n = 262144 and PBKDF2.
  for (const auto* json : {&ethers_light, &ethers_standard, &pbkdf2_example_file}) {
    const auto opened = decrypt_keystore_json(*json, "testpassword");
    ASSERT_TRUE(opened.has_value()) << *json;
    EXPECT_EQ(hex::encode(opened->view()), known_key);
    EXPECT_FALSE(decrypt_keystore_json(*json, "wrongpassword").has_value());
  }
}

// Only a MAC that does not match is a wrong password; a document that is no readable key file is
// refused as damaged whatever the password, so the user is never told to retype a right one.
TEST(Keystore, TellsADamagedFileFromAWrongPassword) {
  const auto document = nlohmann::json::parse(pbkdf2_example_file);
  // Each change is made to a fresh copy, so a case differs from the good document only in its own
  // field.
  const auto changed = [&](const std::function<void(nlohmann::json&)>& change) {
    auto copy = document;
    change(copy);
    return copy.dump();
  };
  const std::string damaged = "Key file error: the file is damaged or is not a key file.";
  // Lengths are given in hex digits: 30 zeros are an IV of 15 bytes where 16 are needed, and 62
  // are a MAC of 31 where 32 are needed. A dklen of 16 is too short because the cipher key takes
  // the first 16 derived bytes and the MAC takes the next 16.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "not json"},
      {"an array", "[]"},
      {"no crypto", R"({"version":3})"},
      {"empty crypto", R"({"crypto":{}})"},
      {"another cipher", changed([](auto& d) { d["crypto"]["cipher"] = "aes-256-gcm"; })},
      {"an IV of 15 bytes", changed([](auto& d) { d["crypto"]["cipherparams"]["iv"] = std::string(30, '0'); })},
      {"ciphertext not hex", changed([](auto& d) { d["crypto"]["ciphertext"] = "zz"; })},
      {"a MAC of 31 bytes", changed([](auto& d) { d["crypto"]["mac"] = std::string(62, '0'); })},
      {"another key derivation", changed([](auto& d) { d["crypto"]["kdf"] = "argon2"; })},
      {"no salt", changed([](auto& d) { d["crypto"]["kdfparams"].erase("salt"); })},
      {"another PRF", changed([](auto& d) { d["crypto"]["kdfparams"]["prf"] = "hmac-sha512"; })},
      {"a dklen of 16", changed([](auto& d) { d["crypto"]["kdfparams"]["dklen"] = 16; })},
  };
  for (const auto& [name, json] : cases) {
    SCOPED_TRACE(name);
    try {
      (void)decrypt_keystore_json(json, "testpassword");
      ADD_FAILURE() << "opened";
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
      EXPECT_EQ(error.text(), damaged);
    }
  }
  // The unchanged file with a wrong password gives an empty result and no exception, which keeps
  // the two outcomes apart.
  EXPECT_FALSE(decrypt_keystore_json(pbkdf2_example_file, "wrong password").has_value());
}

// A cost beyond the bounds is refused at once, before any derivation; one at them opens.
TEST(Keystore, KeyDerivationCostBounds) {
  const SecretBytes secret = secret_of(known_key);
  struct Opened {
    const char* name;
    ScryptCost cost;
  };
  // The values are n, r and p. Scrypt needs about 128·n·r bytes, so the last row takes
  // 128·262144·16, which is 512 MiB, and its product n·r·p is exactly 2^22.
  const Opened opened[] = {
      {"smallest", {2, 1, 1}},
      {"light wallet files", {4096, 8, 6}},
      {"n at its bound", {1 << 18, 2, 1}},
      {"r at its bound", {1024, 16, 1}},
      {"p at its bound", {1024, 1, 16}},
      {"n, r and n·r·p at their bounds, the most memory", {1 << 18, 16, 1}},
  };
  for (const auto& row : opened) {
    SCOPED_TRACE(row.name);
    const std::string json = encrypt_keystore_json(secret, "testpassword", row.cost);
    // No cost is passed here: the reader must take it from the file, or the MAC would not match.
    const auto secret_back = decrypt_keystore_json(json, "testpassword");
    ASSERT_TRUE(secret_back.has_value());
    EXPECT_EQ(*secret_back, secret);
  }

  using Clock = std::chrono::steady_clock;
  const auto refusal = [](const std::string& json) {
    const auto started = Clock::now();
    // This text stays when nothing is thrown, whether the file opened or its MAC failed, so it
    // means that the settings were let through.
    std::string text = "derived";
    try {
      (void)decrypt_keystore_json(json, "testpassword");
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
      text = error.text();
    }
    // The limit shows that the settings are judged before the derivation starts.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
    return text;
  };
  // A tiny cost makes the base document quick to build. Its MAC no longer matters once the
  // settings are changed, because the refusal has to come first.
  const auto cheap = nlohmann::json::parse(encrypt_keystore_json(secret, "testpassword", {16, 1, 1}));
  struct Refused {
    const char* name;
    // 64 bits wide, so that 2^62 can be written into a document and printed back in the message.
    std::uint64_t n, r, p;
  };
  // For n = 2^62 and r = 8 the product is 2^65, which wraps to 0 in 64 bits, so a check of the
  // product alone would miss it. In the last row each value is within its own bound, but
  // 262144·8·3 is 6291456, above the 4194304 allowed.
  const Refused refused[] = {
      {"n above 2^18", 1 << 19, 1, 1},
      {"n far above", std::uint64_t{1} << 62, 8, 1},
      {"n not a power of two", 3000, 8, 1},
      {"n of 1", 1, 8, 1},
      {"n of 0", 0, 8, 1},
      {"r above 16", 1024, 17, 1},
      {"r of 0", 1024, 0, 1},
      {"p above 16", 1024, 1, 17},
      {"p of 0", 1024, 8, 0},
      {"p of 65536", 16384, 8, 65536},
      {"n·r·p above 2^22", 1 << 18, 16, 2},
      {"n·r·p above 2^22, each inside", 1 << 18, 8, 3},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    auto document = cheap;
    document["crypto"]["kdfparams"]["n"] = row.n;
    document["crypto"]["kdfparams"]["r"] = row.r;
    document["crypto"]["kdfparams"]["p"] = row.p;
    EXPECT_EQ(refusal(document.dump()), "Key file error: the scrypt settings n " + std::to_string(row.n) + ", r " +
                                            std::to_string(row.r) + ", p " + std::to_string(row.p) +
                                            " are beyond what a wallet file uses.");
  }

  // The standard's PBKDF2 example with other round counts: at the bound the derivation runs (and
  // the MAC, made for 262,144 rounds, then fails); beyond it nothing is derived.
  auto pbkdf2 = nlohmann::json::parse(pbkdf2_example_file);
  struct Rounds {
    std::uint64_t c;
    const char* outcome;
  };
  // The bound is 2^21, or 2097152 rounds, and one more is refused. 2^32 would become 0 if the
  // count were cut to 32 bits, so it must be checked at full width.
  const Rounds rounds[] = {
      {1, "derived"},
      {1'000'000, "derived"},
      {1 << 21, "derived"},
      {(1 << 21) + 1, "Key file error: the PBKDF2 round count 2097153 is beyond what a wallet file uses."},
      {std::uint64_t{1} << 32, "Key file error: the PBKDF2 round count 4294967296 is beyond what a wallet file uses."},
  };
  for (const auto& row : rounds) {
    SCOPED_TRACE(row.c);
    pbkdf2["crypto"]["kdfparams"]["c"] = row.c;
    // An empty result here means that the derivation ran and the MAC was compared. These rows have
    // no time limit, since two million rounds may take a while.
    if (std::string(row.outcome) == "derived") {
      EXPECT_FALSE(decrypt_keystore_json(pbkdf2.dump(), "testpassword").has_value());
    } else {
      EXPECT_EQ(refusal(pbkdf2.dump()), row.outcome);
    }
  }
}

TEST(WalletKeystore, RefusesACostlyFileAtOnce) {
  testing::TempDir dir;
  // Built cheaply and then given costly settings: 16384·8·65536 is 2^33, far above the 2^22 limit.
  // Only the stated cost is high, and making the file takes no such work.
  auto document = nlohmann::json::parse(encrypt_keystore_json(secret_of(known_key), "testpassword", {16, 1, 1}));
  document["crypto"]["kdfparams"]["n"] = 16384;
  document["crypto"]["kdfparams"]["r"] = 8;
  document["crypto"]["kdfparams"]["p"] = 65536;
  const auto file = dir.path() / "costly";
  std::ofstream(file) << document.dump();
  const auto started = std::chrono::steady_clock::now();
  try {
    (void)open_keystore(file, "testpassword");
    FAIL() << "the file opened";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
    EXPECT_EQ(error.text(),
              "Key file error: the scrypt settings n 16384, r 8, p 65536 are beyond what a wallet file uses.");
  }
  // The measured time includes reading the file, so open_keystore must not derive anything before
  // it checks the settings.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(WalletKeystore, WriteOpenAndReplace) {
  testing::TempDir dir;
  // The test creates neither "data" nor "keystore", so the first write has to make the folders.
  const auto folder = keystore_path(dir.path() / "data");
  EXPECT_EQ(folder, dir.path() / "data" / "keystore");
  const SecretBytes secret = secret_of(known_key);
  // The file name is passed in and need not be the address of the key.
  const auto signer = encrypt_wallet_keystore(folder, secret, "first password", "0xabc");
  EXPECT_EQ(signer.address().text(), "0x008aeeda4d805471df9b2a5b0f38a0c3bcba786b");
  // A password change writes the same name again; only the new password opens it.
  (void)encrypt_wallet_keystore(folder, secret, "second password", "0xabc");
  // Only the last part of the stored path is kept and joined to the present data folder, so a
  // wallet still opens after its folder has moved.
  const auto file = resolve_keystore(dir.path() / "data", "/old/place/keystore/0xabc");
  EXPECT_EQ(file, folder / "0xabc");
  EXPECT_EQ(open_keystore(file, "second password").address(), signer.address());
  // Turns the outcome into text; "opened" means that nothing was thrown.
  const auto refused = [&](const std::filesystem::path& path, std::string_view pass) {
    try {
      (void)open_keystore(path, pass);
    } catch (const NodeError& error) {
      return error.text();
    }
    return std::string("opened");
  };
  EXPECT_EQ(refused(file, "first password"), "Wrong password.");
  // A missing file has its own sentence and is reported neither as damaged nor as a wrong
  // password.
  EXPECT_EQ(refused(folder / "0xdef", "second password"), "The wallet key file is missing.");
  { std::ofstream(folder / "broken") << "{"; }
  EXPECT_EQ(refused(folder / "broken", "second password"), "Key file error: the file is damaged or is not a key file.");
  // The password matches, but what the file holds is no key.
  { std::ofstream(folder / "zero") << encrypt_keystore_json(SecretBytes(32), "second password"); }
  EXPECT_EQ(refused(folder / "zero", "second password"), "Key file error: the file is damaged or is not a key file.");
  // The MAC is compared before the decrypted key is judged, so the same file gives this answer
  // when the password is wrong.
  EXPECT_EQ(refused(folder / "zero", "first password"), "Wrong password.");

  const SecretBytes zero(32);
  try {
    (void)encrypt_wallet_keystore(folder, zero, "second password", "0xzero");
    FAIL();
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
    EXPECT_EQ(error.text(), "Key file error: Invalid private key..");
  }
  // A refused key must leave no file behind under the new name.
  EXPECT_FALSE(std::filesystem::exists(folder / "0xzero"));
}

}  // namespace
}  // namespace vortan::features::wallet
