// Keystore files both ways with ethers in Node.js: what the node writes opens in ethers, and what
// ethers writes (scrypt, the standard n = 262,144 included, and PBKDF2) opens in the node; a wrong
// password fails the MAC on both sides.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "features/wallet/keystore.hpp"
#include "support/program.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::wallet {
namespace {

using test_support::run_program;

// The address belongs to this key, so the two constants must change together. The 0x prefix
// matters because the key is compared as text with what the tool prints.
const std::string kInteropKey = "0x7a28b5ba57c53603b0b07b56bba752f7784bf506fa95edc395f5cf6c7514fe9d";
const std::string kAddress = "0x008aeeda4d805471df9b2a5b0f38a0c3bcba786b";

// Builds the command line for the helper script, found from the source directory, so these tests
// need Node.js.
std::vector<std::string> keystore_tool(std::vector<std::string> arguments) {
  std::vector<std::string> argv{"node", test_support::source_dir() + "/testnet/lib/keystore.js"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

SecretBytes key_bytes() {
  const auto bytes = hex::decode(kInteropKey);
  return SecretBytes(std::span<const std::uint8_t>(*bytes));
}

TEST(KeystoreInterop, OursOpensInEthers) {
  testing::TempDir dir;
  // The password has a letter outside ASCII, so both sides must turn it into the same bytes before
  // deriving the key.
  const auto signer = encrypt_wallet_keystore(dir.path(), key_bytes(), "pässword 8", kAddress);
  const auto file = (dir / kAddress).string();
  const auto opened = run_program(keystore_tool({"open", file, "pässword 8"}));
  ASSERT_EQ(opened.exit_code, 0);
  const auto account = nlohmann::json::parse(opened.output);
  EXPECT_EQ(account["address"], signer.address().text());
  EXPECT_EQ(account["private_key"], kInteropKey);
  EXPECT_EQ(run_program(keystore_tool({"open", file, "pässword 9"})).exit_code, 1);
}

TEST(KeystoreInterop, EthersKeystoresOpenInOurs) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  // 8192 is the n the node writes by default, and 262144, or 2^18, is the largest n it opens.
  const std::vector<Case> cases = {
      {"scrypt n = 8192", {"scrypt", kInteropKey, "testpassword", "8192"}},
      {"scrypt n = 262144", {"scrypt", kInteropKey, "testpassword", "262144"}},
      {"pbkdf2", {"pbkdf2", kInteropKey, "testpassword", "262144"}},
  };
  testing::TempDir dir;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto made = run_program(keystore_tool(row.arguments));
    ASSERT_EQ(made.exit_code, 0);
    const auto file = dir / "written-by-ethers";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // file is opened. Each row overwrites the file of the row before.
    std::ofstream(file) << made.output;
    EXPECT_EQ(open_keystore(file, "testpassword").address().text(), kAddress);
    // This password differs only in the case of its last letter. ADD_FAILURE does not leave the
    // test, so later rows still run.
    try {
      (void)open_keystore(file, "testpassworD");
      ADD_FAILURE() << "a wrong password opened the file";
    } catch (const NodeError& error) {
      EXPECT_EQ(error.text(), "Wrong password.");
    }
  }
}

}  // namespace
}  // namespace vortan::features::wallet
