// The keys service's own rules: which files secrets are keys, the order of the upload checks, and
// which root keys survive a switch to a MetaMask wallet.
#include "features/keys/service.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "store/db/db.hpp"
#include "store/db/settings.hpp"
#include "support/error_of.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::keys {
namespace {

using runtime::block_on;
using test_support::error_of;

SecretBytes secret_of(const std::string& digits) {
  const auto bytes = hex::decode(digits);
  return SecretBytes(std::span<const std::uint8_t>(*bytes));
}

class KeysServiceTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  db::Pool pool = block_on(db::open(dir / "node.db"));
  std::shared_ptr<wallet::WalletState> wallet =
      std::make_shared<wallet::WalletState>(pool, dir.path(), std::make_shared<runtime::SystemClock>());
  KeysService keys{dir.path(), pool, wallet};
};

TEST(FilesKey, ParseTable) {
  const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  const std::string below = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
  for (const auto& refused : {std::string(64, '0'), order, std::string(64, 'f')}) {
    try {
      (void)parse_files_key(secret_of(refused));
      ADD_FAILURE() << refused;
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
      EXPECT_EQ(error.text(), "The files key is not a valid secp256k1 key.");
    }
  }
  EXPECT_EQ(parse_files_key(secret_of(below)).size(), 42U);
  EXPECT_EQ(parse_files_key(secret_of("7a28b5ba57c53603b0b07b56bba752f7784bf506fa95edc395f5cf6c7514fe9d")),
            "0x008aeeda4d805471df9b2a5b0f38a0c3bcba786b");
  EXPECT_EQ(files_key_path("/data"), std::filesystem::path("/data/keystore/files-key"));
}

TEST_F(KeysServiceTest, UploadsNeedTheConfirmationBeforeTheKey) {
  const auto unconfirmed = error_of(keys.require_backup_confirmed());
  EXPECT_EQ(unconfirmed.text(), "Confirm your 12 words first (type the 3 words you are asked for), then upload.");
  EXPECT_EQ(unconfirmed.code(), ErrorCode::NotReady);
  block_on(keys.set_root_key(secret_of(std::string(63, '0') + "1"), KeySource::Wallet));
  EXPECT_EQ(error_of(keys.require_backup_confirmed()).code(), ErrorCode::NotReady);

  block_on(db::kv_set(pool, "keys.backup", R"({"confirmed":true})"));
  EXPECT_EQ(block_on(keys.require_backup_confirmed()).size(), 32U);
  KeysService restarted{dir.path(), pool, wallet};
  const auto locked = error_of(restarted.require_backup_confirmed());
  EXPECT_EQ(locked.text(), "The encryption key is locked. Enter your password to unlock it.");
  EXPECT_EQ(locked.code(), ErrorCode::Locked);
  const auto no_wallet_key = error_of(keys.wallet_secret());
  EXPECT_EQ(no_wallet_key.text(), "The wallet is locked. Enter your password to unlock it.");
}

TEST_F(KeysServiceTest, RootKeyIsDerivedAndOnlyAWalletOneIsDropped) {
  const auto secret = secret_of("7a28b5ba57c53603b0b07b56bba752f7784bf506fa95edc395f5cf6c7514fe9d");
  block_on(keys.set_root_key(secret, KeySource::Wallet));
  const auto root = block_on(keys.unlocked_root_key());
  const auto expected = core::merkle::keccak256_concat({core::bytes_of("vortan-root-key-v2"), secret.view()});
  EXPECT_EQ(hex::encode(root.view()), hex::encode(expected));
  block_on(keys.drop_wallet_root_key());
  EXPECT_EQ(error_of(keys.unlocked_root_key()).code(), ErrorCode::Locked);

  block_on(keys.set_root_key(secret, KeySource::FilesPhrase));
  block_on(keys.drop_wallet_root_key());
  EXPECT_EQ(block_on(keys.unlocked_root_key()), root);
}

}  // namespace
}  // namespace vortan::features::keys
