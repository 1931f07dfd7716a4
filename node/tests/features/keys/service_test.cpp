// The keys service's own rules: which files secrets are keys, the order of the upload checks,
// which root keys survive a switch to a MetaMask wallet, and the onboarding flows' rules on
// replacing a wallet or a files phrase, each over a real database file and keystore folder.
#include "features/keys/service.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "base/hex.hpp"
#include "store/db/db.hpp"
#include "store/db/settings.hpp"
#include "support/error_of.hpp"
#include "support/wallet_texts.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/core/merkle/keccak.hpp"

#include <sstream>

namespace vortan::features::keys {
namespace {

using runtime::block_on;
using test_support::error_of;
using namespace test_support::wallet_texts;

// A secret from its hex form. The digits must be valid hex, since the decoded value is used
// without a check.
SecretBytes secret_of(const std::string& digits) {
  const auto bytes = hex::decode(digits);
  return SecretBytes(std::span<const std::uint8_t>(*bytes));
}

// The members are built in this order and destroyed in reverse: the folder must exist before the
// database opens in it and outlive everything that uses it. The wallet state and the keys service
// share one pool, so a value that a test writes to the database directly is seen by both.
class KeysServiceTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  db::Pool pool = block_on(db::open(dir / "node.db"));
  std::shared_ptr<wallet::WalletState> wallet =
      std::make_shared<wallet::WalletState>(pool, dir.path(), std::make_shared<runtime::SystemClock>());
  KeysService keys{dir.path(), pool, wallet};
};

TEST(FilesKey, ParseTable) {
  // The order of the secp256k1 group. A private key must lie from 1 to one less than this, so
  // zero, the order itself and anything above it are refused, while `below`, which ends in 40 and
  // not 41, is the largest key that passes.
  const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  const std::string below = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
  for (const auto& refused : {std::string(64, '0'), order, std::string(64, 'f')}) {
    try {
      (void)parse_files_key(secret_of(refused));
      // Reached only when the key was accepted, which none of these may be.
      ADD_FAILURE() << refused;
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
      EXPECT_EQ(error.text(), "The files key is not a valid secp256k1 key.");
    }
  }
  // "0x" and 40 hex digits: the parse gives the key's address, which the next check compares with
  // a known pair.
  EXPECT_EQ(parse_files_key(secret_of(below)).size(), 42U);
  EXPECT_EQ(parse_files_key(secret_of("7a25969b6df2f315f2043eb0f401fbfeb10f706daca2550f2252c6a893e915ba")),
            "0x008aeeda4d805471df9b2a5b0f38a0c3bcba786b");
  EXPECT_EQ(files_key_path("/data"), std::filesystem::path("/data/keystore/files-key"));
}

// Walks through the states one at a time. Without confirmation the answer is NotReady whether or
// not a key is held, so the user is sent to the backup words before being asked for a password.
TEST_F(KeysServiceTest, UploadsNeedTheConfirmationBeforeTheKey) {
  const auto unconfirmed = error_of(keys.require_backup_confirmed());
  EXPECT_EQ(unconfirmed.text(), "Confirm your 12 words first (type the 3 words you are asked for), then upload.");
  EXPECT_EQ(unconfirmed.code(), ErrorCode::NotReady);
  // The smallest valid key, 1. Having it changes nothing yet, because the confirmation is checked
  // first.
  block_on(keys.set_root_key(secret_of(std::string(63, '0') + "1"), KeySource::Wallet));
  EXPECT_EQ(error_of(keys.require_backup_confirmed()).code(), ErrorCode::NotReady);

  // Written past the service, straight into the database: the running service must read the
  // confirmation at the call and not from a copy made earlier.
  block_on(db::kv_set(pool, "keys.backup", R"({"confirmed":true})"));
  EXPECT_EQ(block_on(keys.require_backup_confirmed()).size(), 32U);
  // A second service over the same folder and database finds the confirmation but not the key:
  // `set_root_key` keeps the key in the memory of the service it was called on.
  KeysService restarted{dir.path(), pool, wallet};
  const auto locked = error_of(restarted.require_backup_confirmed());
  EXPECT_EQ(locked.text(), "The encryption key is locked. Enter your password to unlock it.");
  EXPECT_EQ(locked.code(), ErrorCode::Locked);
  // Setting a root key does not unlock the wallet, so its own secret is still refused.
  const auto no_wallet_key = error_of(keys.wallet_secret());
  EXPECT_EQ(no_wallet_key.text(), "The wallet is locked. Enter your password to unlock it.");
}

TEST_F(KeysServiceTest, RootKeyIsDerivedAndOnlyAWalletOneIsDropped) {
  const auto secret = secret_of("7a25969b6df2f315f2043eb0f401fbfeb10f706daca2550f2252c6a893e915ba");
  block_on(keys.set_root_key(secret, KeySource::Wallet));
  const auto root = block_on(keys.unlocked_root_key());
  // The root key is the hash of a fixed label followed by the secret. Files are encrypted under
  // it, so another label or order would give a different key for the same wallet.
  const auto expected = core::merkle::keccak256_concat({core::bytes_of("vortan-root-key-v2"), secret.view()});
  EXPECT_EQ(hex::encode(root.view()), hex::encode(expected));
  block_on(keys.drop_wallet_root_key());
  EXPECT_EQ(error_of(keys.unlocked_root_key()).code(), ErrorCode::Locked);

  // The same secret under the other source. The drop now leaves it alone, and comparing with the
  // earlier `root` also shows that the source has no part in the derivation.
  block_on(keys.set_root_key(secret, KeySource::FilesPhrase));
  block_on(keys.drop_wallet_root_key());
  EXPECT_EQ(block_on(keys.unlocked_root_key()), root);
}

// A second valid phrase, for the cases that import something other than `kStandardPhrase`.
const std::string kOtherPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";

SecretBytes password(std::string_view text) { return SecretBytes(text); }

// One item for each word, split at any white space.
std::vector<SecretBytes> words_of(const std::string& phrase) {
  std::vector<SecretBytes> words;
  std::istringstream in(phrase);
  for (std::string word; in >> word;) words.emplace_back(std::string_view(word));
  return words;
}

// One node's keys over a data folder and database file of their own; `restart` keeps the folder.
struct KeysWorld {
  // Stands for stopping and starting the node: what was on disk is read again and keys held in
  // memory are gone, so a password is needed. The wallet state is replaced before the service,
  // since the new service must be given the new state.
  void restart() {
    wallet = std::make_shared<wallet::WalletState>(pool, dir.path(), std::make_shared<runtime::SystemClock>());
    block_on(wallet::service::restore(*wallet));
    keys = std::make_unique<KeysService>(dir.path(), pool, wallet);
  }
  std::optional<wallet::WalletInfo> info() const { return block_on(wallet::service::wallet_info(*wallet)); }
  backup::Backup backup_state() const { return block_on(keys->backup_state()); }
  // Writes the flag with no challenge, so a pending challenge is lost too.
  void set_confirmed(bool confirmed) const { block_on(keys->save_backup_state(backup::Backup{confirmed, std::nullopt})); }
  // Only an address is saved; the node has no key for this wallet, so its files need a phrase of
  // their own.
  void use_metamask() const {
    block_on(wallet::service::save_browser_wallet(*wallet, *chain::Address::parse(kMetamask)));
  }
  // The setups use "password 1" and the acts under test "password 2", so a later unlock tells
  // which of them sealed the key.
  void import_key(const std::string& key, std::string_view pass = "password 1") const {
    block_on(keys->import_wallet(std::nullopt, SecretBytes(std::string_view(key)), password(pass)));
  }
  void import_files_key(const std::string& phrase, std::string_view pass = "password 1") const {
    block_on(keys->import_files_key(words_of(phrase), password(pass)));
  }
  // The address recorded for the files phrase, or nothing. A later import is compared with it to
  // tell the same phrase from another.
  std::optional<std::string> files_record() const { return block_on(keys->files_key_record()); }

  testing::TempDir dir;
  db::Pool pool = block_on(db::open(dir / "node.db"));
  std::shared_ptr<wallet::WalletState> wallet =
      std::make_shared<wallet::WalletState>(pool, dir.path(), std::make_shared<runtime::SystemClock>());
  std::unique_ptr<KeysService> keys = std::make_unique<KeysService>(dir.path(), pool, wallet);
};

// Both calls ask to replace, so neither is refused because the other was first. Whichever wallet
// ends up saved, the stored challenge must come from that same call; a mix would ask for words
// that the owner of the saved wallet was never shown.
TEST_F(KeysServiceTest, TwoWalletsCreatedAtOnceLeaveTheSavedOneWithItsOwnBackupWords) {
  runtime::Runtime threads{4};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto first = runtime::spawn_job(threads.executor(), keys.create_wallet(SecretBytes(std::string_view("password-one")), true));
    auto second = runtime::spawn_job(threads.executor(), keys.create_wallet(SecretBytes(std::string_view("password-two")), true));
    const NewWallet a = threads.block_on(first.join());
    const NewWallet b = threads.block_on(second.join());
    const auto saved = block_on(wallet::service::wallet_info(*wallet));
    ASSERT_TRUE(saved);
    // Either call may win. If the saved address belongs to neither, the assertion after this stops
    // the test.
    const NewWallet& kept = saved->address == a.address ? a : b;
    ASSERT_EQ(saved->address, kept.address);
    std::vector<std::string> asked;
    // Positions count from 1, the phrase's items from 0.
    for (const auto index : kept.challenge.confirm_indices) asked.push_back(kept.challenge.recovery_phrase.at(index - 1U));
    EXPECT_TRUE(block_on(keys.confirm_backup(asked))) << "the backup words are those of the saved wallet";
    // The check above confirmed the backup, and a confirmed wallet cannot be replaced by creating
    // one. Without this reset the next round's calls would be refused.
    block_on(db::kv_set(pool, "keys.backup", R"({"confirmed":false})"));
  }
}

// A wallet whose words are unconfirmed gives way to an import or to an explicit replace. A
// confirmed one gives way to neither and accepts only its own key again. A MetaMask wallet stands
// in the way of nothing, confirmed or not, as its key is not in the node.
TEST(KeysFlows, WalletReplaceRules) {
  using Setup = void (*)(KeysWorld&);
  const Setup nothing = [](KeysWorld&) {};
  const Setup unconfirmed = [](KeysWorld& w) {
    w.import_key(kOtherKey);
    // An import counts as backed up, so the flag has to be taken back to reach this state.
    w.set_confirmed(false);
  };
  const Setup confirmed = [](KeysWorld& w) { w.import_key(kOtherKey); };
  const Setup confirmed_metamask = [](KeysWorld& w) {
    w.use_metamask();
    w.set_confirmed(true);
  };
  enum class Act { Create, CreateReplacing, ImportSame, ImportOther };
  struct Case {
    const char* name;
    Setup given;
    Act act;
    // The text of the refusal, or nothing when the act must succeed.
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"no wallet, create", nothing, Act::Create, std::nullopt},
      {"no wallet, import", nothing, Act::ImportOther, std::nullopt},
      {"unconfirmed, create", unconfirmed, Act::Create, kWalletExists},
      {"unconfirmed, create replacing", unconfirmed, Act::CreateReplacing, std::nullopt},
      {"unconfirmed, import the same", unconfirmed, Act::ImportSame, std::nullopt},
      {"unconfirmed, import another", unconfirmed, Act::ImportOther, std::nullopt},
      {"confirmed, create", confirmed, Act::Create, kWalletExists},
      {"confirmed, create replacing", confirmed, Act::CreateReplacing, kWalletConfirmed},
      {"confirmed, import the same", confirmed, Act::ImportSame, std::nullopt},
      {"confirmed, import another", confirmed, Act::ImportOther, kAnotherWallet},
      {"confirmed MetaMask, create", confirmed_metamask, Act::Create, std::nullopt},
      {"confirmed MetaMask, import", confirmed_metamask, Act::ImportOther, std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A new folder and database for each row, so that no row sees the wallet of the one before.
    KeysWorld world;
    row.given(world);
    const auto info_before = world.info();
    const auto backup_before = world.backup_state();
    // A coroutine reaches its captures through the lambda object, so the lambda is named and
    // outlives the task; calling a temporary one would leave the references dangling once it is
    // gone.
    auto run = [&]() -> runtime::Task<std::string> {
      switch (row.act) {
        case Act::Create:
        case Act::CreateReplacing:
          co_return (co_await world.keys->create_wallet(password("password 2"), row.act == Act::CreateReplacing)).address;
        case Act::ImportSame:
          co_await world.keys->import_wallet(std::nullopt, SecretBytes(std::string_view(kOtherKey)), password("password 2"));
          co_return kOtherAddress;
        case Act::ImportOther:
          co_await world.keys->import_wallet(words_of(kStandardPhrase), std::nullopt, password("password 2"));
          co_return kStandardAddress;
      }
      // Not reached, as each act returns above; it gives the function a value on every path.
      co_return std::string();
    };
    if (row.refused) {
      const auto error = error_of(run());
      EXPECT_EQ(error.text(), *row.refused);
      EXPECT_EQ(error.code(), ErrorCode::Conflict);
      // A refused act must leave both the wallet and the backup state, challenge included, as they
      // were.
      EXPECT_EQ(world.info(), info_before);
      EXPECT_EQ(world.backup_state(), backup_before);
      continue;
    }
    const std::string address = block_on(run());
    EXPECT_EQ(world.info(), (wallet::WalletInfo{address, false, true}));
    // The key is usable at once, without an unlock after creating or importing.
    EXPECT_EQ(block_on(world.keys->unlocked_root_key()).size(), 32U);
    // A created wallet's words still wait for their check; imported ones count as backed up.
    const bool created = row.act == Act::Create || row.act == Act::CreateReplacing;
    EXPECT_EQ(world.backup_state().confirmed, !created);
    EXPECT_EQ(world.backup_state().challenge.has_value(), created);
    // Only the new password opens the key.
    world.restart();
    // In the row that imports the same key, that key was already sealed with "password 1". Its
    // failure here shows that importing again also changes the password.
    EXPECT_EQ(error_of(world.keys->unlock_wallet(password("password 1"))).text(), "Wrong password.");
    block_on(world.keys->unlock_wallet(password("password 2")));
    EXPECT_EQ(world.info(), (wallet::WalletInfo{address, false, true}));
  }
}

// The same rules for the files phrase, with one more: a confirmed phrase whose record is missing
// cannot be compared with the typed one, so even the right phrase is refused.
TEST(KeysFlows, FilesPhraseReplaceRules) {
  using Setup = void (*)(KeysWorld&);
  const Setup none = [](KeysWorld&) {};
  const Setup unconfirmed = [](KeysWorld& w) {
    w.import_files_key(kStandardPhrase);
    w.set_confirmed(false);
  };
  const Setup confirmed = [](KeysWorld& w) { w.import_files_key(kStandardPhrase); };
  const Setup confirmed_without_record = [](KeysWorld& w) {
    w.import_files_key(kStandardPhrase);
    // Removes only the record. The key file and the confirmation stay, which is the state the last
    // row needs.
    block_on(w.pool.run([](db::Connection& c) { c.execute("DELETE FROM kv WHERE key = 'keys.files_key'"); }));
  };
  enum class Act { Create, CreateReplacing, ImportSame, ImportOther };
  struct Case {
    const char* name;
    Setup given;
    Act act;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"no phrase, create", none, Act::Create, std::nullopt},
      {"no phrase, import", none, Act::ImportOther, std::nullopt},
      {"unconfirmed, create", unconfirmed, Act::Create, kFilesExists},
      {"unconfirmed, create replacing", unconfirmed, Act::CreateReplacing, std::nullopt},
      {"unconfirmed, import another", unconfirmed, Act::ImportOther, std::nullopt},
      {"confirmed, create", confirmed, Act::Create, kFilesExists},
      {"confirmed, create replacing", confirmed, Act::CreateReplacing, kFilesConfirmed},
      {"confirmed, import the same", confirmed, Act::ImportSame, std::nullopt},
      {"confirmed, import another", confirmed, Act::ImportOther, kAnotherFiles},
      {"confirmed without a record, import the same", confirmed_without_record, Act::ImportSame, kAnotherFiles},
  };
  // The address of the other phrase, obtained through the wallet code and not the keys service, so
  // that the record is compared with an independent value.
  const std::string other_address = wallet::import_key({kOtherPhrase, "password 1"});
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    KeysWorld world;
    // Comes before the row's setup, because the files phrase belongs to a MetaMask wallet.
    world.use_metamask();
    row.given(world);
    const auto record_before = world.files_record();
    const auto backup_before = world.backup_state();
    auto run = [&]() -> runtime::Task<void> {
      switch (row.act) {
        case Act::Create:
        case Act::CreateReplacing:
          co_await world.keys->create_files_key(password("password 2"), row.act == Act::CreateReplacing);
          break;
        case Act::ImportSame: {
          // One item in capitals: the words are split and lower-cased before they are compared.
          std::vector<SecretBytes> one_item;
          // All twelve words in one item, parted by spaces and a tab and with some capitals. It
          // must still count as the same phrase, or the confirmed row would be refused as another
          // one.
          one_item.emplace_back(std::string_view("ABANDON abandon\tabandon abandon abandon abandon abandon abandon "
                                                 "abandon abandon abandon About"));
          co_await world.keys->import_files_key(std::move(one_item), password("password 2"));
          break;
        }
        case Act::ImportOther:
          co_await world.keys->import_files_key(words_of(kOtherPhrase), password("password 2"));
          break;
      }
    };
    if (row.refused) {
      const auto error = error_of(run());
      EXPECT_EQ(error.text(), *row.refused);
      EXPECT_EQ(error.code(), ErrorCode::Conflict);
      EXPECT_EQ(world.files_record(), record_before);
      EXPECT_EQ(world.backup_state(), backup_before);
      continue;
    }
    block_on(run());
    const auto record = world.files_record();
    ASSERT_TRUE(record.has_value());
    if (row.act == Act::ImportSame) {
      EXPECT_EQ(record, kStandardAddress);
    } else if (row.act == Act::ImportOther) {
      EXPECT_EQ(record, other_address);
    } else {
      // A created phrase is random, so its address cannot be named in advance. It must differ from
      // the replaced one; where there was none before, having a record is enough.
      EXPECT_NE(record, record_before);
    }
    EXPECT_TRUE(block_on(world.keys->key_status()).unlocked);
    world.restart();
    // The restart dropped the key from memory, so this reads the file, which must be sealed with
    // the new password alone.
    EXPECT_EQ(error_of(world.keys->unlock_wallet(password("password 1"))).text(), "Wrong password.");
    block_on(world.keys->unlock_wallet(password("password 2")));
    EXPECT_TRUE(block_on(world.keys->key_status()).unlocked);
    // The MetaMask wallet itself is never unlocked in the node.
    EXPECT_FALSE(block_on(world.wallet->signer()).has_value());
  }
}

// The unlock could read the old file, the import then write the new one and hold its key, and the
// unlock last put the old key back in memory. Uploads would then be sealed with a key that is gone
// after a restart. The test compares the key held after both with the one the file gives.
TEST(KeysFlows, AnUnlockAndAnImportOfTheFilesPhraseAtOnceLeaveTheKeyOfTheFileOnDisk) {
  runtime::Runtime threads{4};
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    KeysWorld world;
    world.use_metamask();
    world.import_files_key(kStandardPhrase);
    // An unconfirmed phrase may be replaced by another, so the import is not refused.
    world.set_confirmed(false);
    // Locks the key again, so that the unlock has work to do while the import runs.
    world.restart();
    // Both use "password 1", so the unlock succeeds whichever of the two files it finds.
    auto unlocking = runtime::spawn_job(threads.executor(), world.keys->unlock_wallet(password("password 1")));
    auto importing = runtime::spawn_job(threads.executor(),
                                        world.keys->import_files_key(words_of(kOtherPhrase), password("password 1")));
    threads.block_on(unlocking.join());
    threads.block_on(importing.join());
    // Taken before the restart, which would wipe the key that the two jobs left in memory.
    const auto held = block_on(world.keys->unlocked_root_key());
    world.restart();
    block_on(world.keys->unlock_wallet(password("password 1")));
    EXPECT_EQ(held, block_on(world.keys->unlocked_root_key())) << "uploads are sealed with the key the file holds";
  }
}

// Each row lacks one thing and names the refusal for it, in the order in which a user can mend
// them. Imported keys count as backed up, so in the two locked rows the lock is all that is
// missing.
TEST(KeysFlows, OnboardingWantsTheWalletThenTheKeyThenTheBackup) {
  using Setup = void (*)(KeysWorld&);
  struct Case {
    const char* name;
    Setup given;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"no wallet", [](KeysWorld&) {}, "Create, import or connect a wallet first."},
      {"MetaMask without a files phrase", [](KeysWorld& w) { w.use_metamask(); },
       "MetaMask users need to create or import their 12-word files phrase."},
      {"MetaMask with a locked files phrase",
       [](KeysWorld& w) {
         w.use_metamask();
         w.import_files_key(kStandardPhrase);
         // The phrase stays on disk but its key leaves memory, which turns a finished setup into a
         // locked one.
         w.restart();
       },
       "The encryption key is locked. Enter your password to unlock it."},
      {"locked in-node wallet",
       [](KeysWorld& w) {
         w.import_key(kOtherKey);
         w.restart();
       },
       "The encryption key is locked. Enter your password to unlock it."},
      {"unconfirmed words",
       [](KeysWorld& w) { (void)block_on(w.keys->create_wallet(password("password 1"), false)); },
       "Confirm your 12 words (type the 3 words you are asked for)."},
      {"imported wallet", [](KeysWorld& w) { w.import_key(kOtherKey); }, std::nullopt},
      {"MetaMask with its files phrase",
       [](KeysWorld& w) {
         w.use_metamask();
         w.import_files_key(kStandardPhrase);
       },
       std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    KeysWorld world;
    row.given(world);
    if (row.refused) {
      const auto error = error_of(world.keys->finish_onboarding());
      EXPECT_EQ(error.text(), *row.refused);
      EXPECT_EQ(error.code(), ErrorCode::NotReady);
      // A refused finish must not set the mark, or the node would count as set up at its next
      // start.
      EXPECT_FALSE(block_on(db::kv_get(world.pool, "onboarded")).has_value());
    } else {
      block_on(world.keys->finish_onboarding());
      EXPECT_EQ(block_on(db::kv_get(world.pool, "onboarded")), "1");
    }
  }
}

}  // namespace
}  // namespace vortan::features::keys
