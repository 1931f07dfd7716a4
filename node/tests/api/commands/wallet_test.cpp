// The wallet, files-key, backup and onboarding commands over a real database and keystore folder:
// the replace rules of create and import, the password rule, locking and unlocking across a
// restart, the backup-words flow and the onboarding checks.
#include "api/commands/wallet.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/error.hpp"
#include "features/wallet/keys.hpp"
#include "features/wallet/keystore.hpp"
#include "store/db/settings.hpp"
#include "support/error_of.hpp"
#include "support/node_commands.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "support/wallet_texts.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::api::commands {
namespace {

using nlohmann::json;
using runtime::block_on;
namespace on_node = test_support::on_node;
using namespace test_support::wallet_texts;

// Splits at any run of whitespace and gives the words as a JSON list, the form in which the
// commands take a phrase.
json words_of(const std::string& phrase) {
  // Made an array from the start, so that a text without words gives [] and not null.
  json words = json::array();
  std::istringstream in(phrase);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Each test has its own folder and a node whose chain cannot be reached. Commands are called as
// functions with JSON requests, and their effects are then read back through the services and the
// stored settings, so a test sees both the answer and what was kept.
class WalletCommands : public ::testing::Test {
 public:
  // Waits for the command's task to end; a NodeError thrown inside it comes out here and fails the
  // test, so expected errors go through failure().
  json run(runtime::Task<json> (*command)(app::NodeState&, const json&), const json& req) {
    return block_on(command(*node, req));
  }

  // The error a command ends with.
  NodeError failure(runtime::Task<json> (*command)(app::NodeState&, const json&), const json& req) {
    return test_support::error_of(command(*node, req));
  }
  NodeError onboarding_failure() { return test_support::error_of(on_node::finish_onboarding(*node)); }

  // The database and the key files stay in the folder, but keys unlocked in memory are gone. The
  // old node is let go first, so that two nodes do not hold the same folder.
  void restart() {
    node.reset();
    node = test_support::open_test_node(dir.path(), test_support::unreachable_chain());
  }

  std::optional<features::wallet::WalletInfo> info() { return block_on(features::wallet::service::wallet_info(*node->wallet)); }
  features::keys::KeyStatus status() { return block_on(node->keys->key_status()); }
  std::optional<std::string> setting(const char* key) { return block_on(db::kv_get(node->pool, key)); }
  void set_setting(const char* key, std::string value) { block_on(db::kv_set(node->pool, key, std::move(value))); }
  // Writes the confirmed state directly, in place of any pending challenge, so a test need not
  // type the three words.
  void confirm() { set_setting("keys.backup", R"({"confirmed":true})"); }
  // Saves an address without a key: such a wallet has nothing to unlock until a files phrase is
  // created or imported.
  void use_metamask() {
    block_on(features::wallet::service::save_browser_wallet(*node->wallet, *hex::Address::parse(kMetamask)));
  }
  // Also leaves the backup confirmed, unlike create(), which leaves a challenge pending. Tests
  // pick one or the other to get the state they need.
  json import_key(const std::string& key, const std::string& password) {
    return run(on_node::import_wallet, {{"private_key", key}, {"password", password}});
  }
  json create(bool replace, const std::string& password = "password 1") {
    return run(on_node::create_wallet, {{"password", password}, {"replace", replace}});
  }

  // Must stay above the node: the node's initializer uses its path, and the folder has to be there
  // until the node is destroyed.
  testing::TempDir dir;
  std::shared_ptr<app::NodeState> node = test_support::open_test_node(dir.path(), test_support::unreachable_chain());
};

// Leaving out the code does not skip that check: the error must then carry no code at all.
void expect_error(const NodeError& error, NodeError::Kind kind, const std::string& text,
                  std::optional<ErrorCode> code = std::nullopt) {
  EXPECT_EQ(error.kind(), kind) << error.display();
  EXPECT_EQ(error.text(), text);
  EXPECT_EQ(error.code(), code);
}

TEST_F(WalletCommands, CreateGivesTwelveWordsAChallengeAndAnUnlockedWallet) {
  const json answer = create(false);
  ASSERT_EQ(answer["recovery_phrase"].size(), 12U);
  const auto indices = answer["confirm_indices"].get<std::vector<int>>();
  ASSERT_EQ(indices.size(), 3U);
  // Positions are counted from 1, differ and rise, for example 2, 7 and 11.
  EXPECT_TRUE(indices[0] >= 1 && indices[0] < indices[1] && indices[1] < indices[2] && indices[2] <= 12);
  std::string phrase;
  for (const auto& word : answer["recovery_phrase"]) phrase += (phrase.empty() ? "" : " ") + word.get<std::string>();
  // Importing the returned words must lead to the same address, which proves that they are the
  // wallet's phrase and not just twelve words.
  EXPECT_EQ(answer["address"], features::wallet::import_key({phrase, "password 1"}));
  // The last flag tells whether the wallet is unlocked: true straight after creation, false after
  // a restart.
  EXPECT_EQ(info(), (features::wallet::WalletInfo{answer["address"], false, true}));
  const auto keys = status();
  EXPECT_TRUE(keys.unlocked);
  EXPECT_FALSE(keys.locked);
  EXPECT_FALSE(keys.confirmed);
  ASSERT_TRUE(keys.confirm_indices.has_value());
  EXPECT_EQ(std::vector<int>(keys.confirm_indices->begin(), keys.confirm_indices->end()), indices);
  // Nothing but salted digests of three words is stored: no stored text is a word or the phrase
  // (the field names are left out of the check: "salt" is itself one of the 2048 words).
  const auto stored = setting("keys.backup");
  ASSERT_TRUE(stored.has_value());
  const auto document = json::parse(*stored);
  // One salt and three digests, hence the four texts expected below. The count guards the loop,
  // which would pass without checking anything if the list were empty.
  std::vector<std::string> texts = {document.at("challenge").at("salt").get<std::string>()};
  for (const auto& hash : document.at("challenge").at("hashes")) texts.push_back(hash.get<std::string>());
  EXPECT_EQ(texts.size(), 4U) << *stored;
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(phrase), std::string::npos);
    for (const auto& word : answer["recovery_phrase"]) EXPECT_NE(text, word.get<std::string>());
  }
}

// An existing in-node wallet gives way only when replace is set and its backup is unconfirmed. A
// MetaMask wallet does not stand in the way, even with a confirmed backup, since the node holds no
// key of it that could be lost.
TEST_F(WalletCommands, CreateReplaceRules) {
  struct Case {
    const char* name;
    // Takes the fixture as an argument because the state is built later, inside the loop, after
    // the previous row's has been cleared.
    std::function<void(WalletCommands&)> given;
    bool replace;
    // Without a value the creation must succeed.
    std::optional<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"no wallet", [](WalletCommands&) {}, false, std::nullopt},
      {"unconfirmed wallet, replace false", [](WalletCommands& t) { t.create(false); }, false, kWalletExists},
      {"unconfirmed wallet, replace true", [](WalletCommands& t) { t.create(false); }, true, std::nullopt},
      {"confirmed wallet, replace false", [](WalletCommands& t) { t.import_key(kOtherKey, "password 1"); }, false,
       kWalletExists},
      {"confirmed wallet, replace true", [](WalletCommands& t) { t.import_key(kOtherKey, "password 1"); }, true,
       kWalletConfirmed},
      {"confirmed MetaMask wallet",
       [](WalletCommands& t) {
         t.use_metamask();
         // The order shows that the confirmed state belongs to the moment of creation: it is set
         // after the MetaMask wallet is saved, and create must still go through.
         t.confirm();
       },
       false, std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    restart();
    // Clears the tables under a running node, which has already learned its wallet's address at
    // the start. The restart after it is what makes the node begin without a wallet.
    block_on(node->pool.run([](db::Connection& c) {
      c.execute("DELETE FROM wallet");
      c.execute("DELETE FROM kv");
    }));
    restart();
    row.given(*this);
    // Taken before the command, so that a refusal can be shown to leave the wallet and its
    // unlocked state as they were.
    const auto before = info();
    if (row.refused) {
      expect_error(failure(on_node::create_wallet, {{"password", "password 1"}, {"replace", row.replace}}),
                   NodeError::Kind::Coded, *row.refused, ErrorCode::Conflict);
      EXPECT_EQ(info(), before);
    } else {
      const json answer = create(row.replace);
      EXPECT_EQ(info(), (features::wallet::WalletInfo{answer["address"], false, true}));
    }
  }
}

// Seven characters are refused. The eight umlauts take 16 bytes in UTF-8, and "a b c d " reaches
// eight only with its last space, so trimming the password would make it fail.
TEST_F(WalletCommands, PasswordRuleCountsCharactersAsEntered) {
  expect_error(failure(on_node::create_wallet, {{"password", "1234567"}, {"replace", false}}), NodeError::Kind::InvalidInput,
               "The password needs at least 8 characters.");
  // The refusal comes before anything is saved.
  EXPECT_FALSE(info().has_value());
  create(false, "ääääääää");
  // Replace is needed here because the line above left an unconfirmed wallet.
  create(true, "a b c d ");
  // The rule comes before the input is looked at.
  expect_error(failure(on_node::import_wallet, {{"private_key", "nonsense"}, {"password", "short"}}),
               NodeError::Kind::InvalidInput, "The password needs at least 8 characters.");
}

TEST_F(WalletCommands, ImportNeedsExactlyOneInput) {
  // The first request has neither input and the second has both; one sentence answers both
  // mistakes.
  for (const json& req : {json{{"password", "password 1"}},
                          json{{"private_key", kOtherKey}, {"recovery_phrase", words_of(kStandardPhrase)},
                               {"password", "password 1"}}}) {
    expect_error(failure(on_node::import_wallet, req), NodeError::Kind::InvalidInput,
                 "Give either recovery_phrase or private_key, not both.");
  }
  const json view = run(on_node::import_wallet, {{"recovery_phrase", words_of(kStandardPhrase)}, {"password", "password 1"}});
  EXPECT_EQ(view["address"], kStandardAddress);
  EXPECT_EQ(view["kind"], "in_node");
  EXPECT_EQ(view["chain_id"], 412346);
  // The chain cannot be reached here: the balances read as zero.
  EXPECT_EQ(view["eth"], "0");
  EXPECT_EQ(view["usdg"], "0");
  // Someone who types in a phrase already has it, so no challenge follows and the backup counts as
  // confirmed at once.
  EXPECT_EQ(setting("keys.backup"), R"({"confirmed":true})");
}

TEST_F(WalletCommands, ImportReplaceRulesAndPasswordReset) {
  // The import that follows writes this key without its first two characters and with whitespace
  // around it. It must still be recognised as the same wallet, or the confirmed backup would have
  // it refused as another one.
  import_key(kOtherKey, "first password");
  // The same wallet with a new password, even once confirmed: only the new password opens it.
  run(on_node::import_wallet, {{"private_key", "  " + kOtherKey.substr(2) + "\n"}, {"password", "second password"}});
  // Drops the unlocked key, so that the passwords below are tried against the key file.
  restart();
  expect_error(failure(on_node::unlock_wallet, {{"password", "first password"}}), NodeError::Kind::Coded, "Wrong password.",
               ErrorCode::Unauthorized);
  EXPECT_EQ(info(), (features::wallet::WalletInfo{kOtherAddress, false, false}));
  EXPECT_EQ(run(on_node::unlock_wallet, {{"password", "second password"}})["address"], kOtherAddress);

  // Another wallet is refused once the backup is confirmed, accepted while it is not.
  expect_error(failure(on_node::import_wallet, {{"recovery_phrase", words_of(kStandardPhrase)}, {"password", "password 1"}}),
               NodeError::Kind::Coded, kAnotherWallet, ErrorCode::Conflict);
  // Opens the way for another wallet: import takes no replace flag and goes by the backup state
  // alone.
  set_setting("keys.backup", R"({"confirmed":false})");
  EXPECT_EQ(run(on_node::import_wallet, {{"recovery_phrase", words_of(kStandardPhrase)}, {"password", "password 1"}})["address"],
            kStandardAddress);
  // The new wallet's import confirms the backup again, so from here on it is protected like the
  // first.
  EXPECT_EQ(setting("keys.backup"), R"({"confirmed":true})");
}

TEST_F(WalletCommands, UnlockAfterRestart) {
  expect_error(failure(on_node::unlock_wallet, {{"password", "password 1"}}), NodeError::Kind::NotFound,
               "No wallet yet: create, import or connect one first.");
  const std::string address = create(false)["address"];
  restart();
  EXPECT_EQ(info(), (features::wallet::WalletInfo{address, false, false}));
  // Locked means that a key is there but closed. A node without any key is neither locked nor
  // unlocked, as the MetaMask test at the end shows.
  EXPECT_TRUE(status().locked);
  // Locked, but its address is known from the start, for the views that look the wallet up.
  EXPECT_EQ(node->wallet->address()->text(), address);
  expect_error(failure(on_node::unlock_wallet, {{"password", "password 2"}}), NodeError::Kind::Coded, "Wrong password.",
               ErrorCode::Unauthorized);
  // A wrong password changes nothing: the address stays known and the key stays closed, so the
  // right password can follow at once.
  EXPECT_EQ(node->wallet->address()->text(), address);
  EXPECT_FALSE(status().unlocked);

  const json view = run(on_node::unlock_wallet, {{"password", "password 1"}});
  EXPECT_EQ(view["address"], address);
  EXPECT_EQ(node->wallet->address()->text(), address);
  EXPECT_EQ(info(), (features::wallet::WalletInfo{address, false, true}));
  EXPECT_TRUE(status().unlocked);
}

// The place stored in the wallet row may be out of date or absent. What counts is whether the
// node's own keystore folder holds the file.
TEST_F(WalletCommands, UnlockFindsTheKeyFileByNameAndTellsAMissingOneApart) {
  const std::string address = import_key(kOtherKey, "password 1")["address"];
  // A data folder moved from elsewhere: the row still names the old place.
  block_on(node->pool.run([](db::Connection& c) {
    // This folder does not belong to the test, so the unlock below can succeed only through the
    // file in the node's own keystore.
    c.execute("UPDATE wallet SET keystore = '/old/home/data/keystore/0x008aeeda4d805471df9b2a5b0f38a0c3bcba786b'");
  }));
  restart();
  EXPECT_EQ(run(on_node::unlock_wallet, {{"password", "password 1"}})["address"], address);

  // With the file gone even the right password fails, and as a storage error, so that the user is
  // not sent looking for another password.
  std::filesystem::remove(dir / "keystore" / address);
  restart();
  expect_error(failure(on_node::unlock_wallet, {{"password", "password 1"}}), NodeError::Kind::Storage,
               "The wallet key file is missing.");
  // A row without a path gives the same answer as a path whose file is gone.
  block_on(node->pool.run([](db::Connection& c) { c.execute("UPDATE wallet SET keystore = NULL"); }));
  expect_error(failure(on_node::unlock_wallet, {{"password", "password 1"}}), NodeError::Kind::Storage,
               "The wallet key file is missing.");
}

// Only a password that does not open the key file is a wrong password; a damaged file says so.
TEST_F(WalletCommands, UnlockTellsADamagedKeyFileFromAWrongPassword) {
  const std::string damaged = "Key file error: the file is damaged or is not a key file.";
  const std::string address = import_key(kOtherKey, "password 1")["address"];
  { std::ofstream(dir / "keystore" / address, std::ios::trunc) << R"({"crypto":{}})"; }
  restart();
  // The right and the wrong password must get the same answer, since this file has nothing that a
  // password could be tried on.
  for (const char* password : {"password 1", "another password"}) {
    expect_error(failure(on_node::unlock_wallet, {{"password", password}}), NodeError::Kind::Storage, damaged);
  }
  EXPECT_FALSE(status().unlocked);

  // From here unlocking concerns the files key: a MetaMask wallet has no key file of its own in
  // the node.
  use_metamask();
  run(on_node::create_files_key, {{"password", "password 1"}, {"replace", true}});
  restart();
  // The file is still whole at this point, which sets the wrong password apart from the damage
  // done next.
  expect_error(failure(on_node::unlock_wallet, {{"password", "password 2"}}), NodeError::Kind::Coded, "Wrong password.",
               ErrorCode::Unauthorized);
  { std::ofstream(dir / "keystore" / "files-key", std::ios::trunc) << "{"; }
  // The password is the right one and the text is no longer JSON, so the damage is what gets
  // reported.
  expect_error(failure(on_node::unlock_wallet, {{"password", "password 1"}}), NodeError::Kind::Storage, damaged);
  // A files key file whose secret is no key.
  {
    // The file is well formed and opens with the password, so the refusal comes from the check of
    // the secret after decryption. The stream is a temporary and is closed at the end of the
    // statement, before the unlock reads the file.
    std::ofstream(dir / "keystore" / "files-key", std::ios::trunc)
        << features::wallet::encrypt_keystore_json(SecretBytes(32), "password 1");
  }
  expect_error(failure(on_node::unlock_wallet, {{"password", "password 1"}}), NodeError::Kind::Storage,
               "The files key is not a valid secp256k1 key.");
  EXPECT_FALSE(status().unlocked);
}

TEST_F(WalletCommands, RequestsThatDoNotFitTheirRecord) {
  struct Case {
    // A plain function pointer, so that rows for different commands share one table.
    runtime::Task<json> (*command)(app::NodeState&, const json&);
    json req;
    const char* message;
  };
  // Types are not converted: "true" and 1 are no booleans, and a phrase in one string is no list.
  // A null replace is refused too, although leaving the field out is allowed.
  const std::vector<Case> cases = {
      {on_node::create_wallet, json(), "invalid type: null, expected struct R"},
      {on_node::create_wallet, json::object(), "missing field `password`"},
      {on_node::create_wallet, {{"password", "password 1"}, {"replace", nullptr}}, "invalid type: null, expected a boolean"},
      {on_node::create_wallet, {{"password", "password 1"}, {"replace", "true"}},
       "invalid type: string \"true\", expected a boolean"},
      {on_node::create_files_key, {{"replace", 1}}, "invalid type: integer `1`, expected a boolean"},
      {on_node::import_wallet, {{"recovery_phrase", kStandardPhrase}, {"password", "password 1"}},
       "invalid type: string \"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon about\", expected a sequence"},
      {on_node::import_files_key, {{"password", "password 1"}}, "missing field `recovery_phrase`"},
      {on_node::confirm_backup, {{"words", {"a", 2, "c"}}}, "invalid type: integer `2`, expected a string"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.req.dump());
    expect_error(failure(row.command, row.req), NodeError::Kind::InvalidInput,
                 "Invalid request: " + std::string(row.message) + ".");
  }
  // None of the refused requests may have created a wallet on the way.
  EXPECT_FALSE(info().has_value());
  // `replace` left out reads as false.
  create(false);
  expect_error(failure(on_node::create_wallet, {{"password", "password 1"}}), NodeError::Kind::Coded, kWalletExists,
               ErrorCode::Conflict);
  // A wallet exists by now, so the answer is about the number given as a password and not about a
  // missing wallet.
  expect_error(failure(on_node::unlock_wallet, json{{"password", 12345678}}), NodeError::Kind::InvalidInput,
               "Invalid request: invalid type: integer `12345678`, expected a string.");
  expect_error(failure(on_node::confirm_backup, json()), NodeError::Kind::InvalidInput,
               "Invalid request: invalid type: null, expected struct R.");
}

TEST_F(WalletCommands, BackupFlow) {
  // Before any phrase was created there is no challenge to answer, which is a matter of state
  // (NotReady) and not of the words.
  expect_error(failure(on_node::confirm_backup, {{"words", {"a", "b", "c"}}}), NodeError::Kind::Coded,
               "There is no new phrase waiting for confirmation.", ErrorCode::NotReady);
  const json answer = create(false);
  const auto indices = answer["confirm_indices"].get<std::vector<int>>();
  // The positions count from 1 and the JSON list from 0: position 12 reads element 11.
  const auto word = [&](int j) { return answer["recovery_phrase"][indices[j] - 1].get<std::string>(); };
  // Kept to show that failed attempts neither use up the challenge nor alter it.
  const std::string pending = *setting("keys.backup");

  // Two words and four words: a wrong number is an error, while three words that do not match
  // answer ok false, as below.
  for (const json& words : {json{word(0), word(1)}, json{word(0), word(1), word(2), word(2)}}) {
    expect_error(failure(on_node::confirm_backup, {{"words", words}}), NodeError::Kind::InvalidInput,
                 "Type exactly the 3 words you were asked for, in order.");
  }
  // The right words in the wrong order do not count.
  EXPECT_EQ(run(on_node::confirm_backup, {{"words", {word(1), word(0), word(2)}}}), json({{"ok", false}}));
  EXPECT_EQ(run(on_node::confirm_backup, {{"words", {word(0), word(1), "zzz"}}}), json({{"ok", false}}));
  EXPECT_EQ(setting("keys.backup"), pending);
  std::string shouted = word(1);
  // The cast matters: toupper is undefined for a negative char other than EOF.
  for (auto& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Whitespace around a word and capitals are forgiven, so the typed words are brought to one form
  // before they are compared with the stored digests.
  EXPECT_EQ(run(on_node::confirm_backup, {{"words", {"  " + word(0) + " ", shouted, "\t" + word(2)}}}), json({{"ok", true}}));
  EXPECT_EQ(setting("keys.backup"), R"({"confirmed":true})");
  // Once confirmed there is nothing left to check, so unrelated words answer ok as well and the
  // stored state stays the same.
  EXPECT_EQ(run(on_node::confirm_backup, {{"words", {"a", "b", "c"}}}), json({{"ok", true}}));
  EXPECT_EQ(setting("keys.backup"), R"({"confirmed":true})");
}

TEST_F(WalletCommands, CorruptBackupStateIsReported) {
  create(false);
  // The first text is not JSON. The second is, but it has two positions for three digests, so the
  // shape is checked beyond mere parsing.
  for (const char* stored : {"{", R"({"confirmed":false,"challenge":{"indices":[1,2],"salt":"","hashes":["","",""]}})"}) {
    set_setting("keys.backup", stored);
    const auto error = failure(on_node::confirm_backup, {{"words", {"a", "b", "c"}}});
    EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
    // Just the start is compared, since the rest is the detail of the particular damage.
    EXPECT_TRUE(error.text().starts_with("The backup state is corrupted: ")) << error.text();
    // The other readers of the state must fail too; taking a damaged state for an unconfirmed one
    // would let a key be replaced.
    EXPECT_THROW(block_on(node->keys->require_backup_confirmed()), NodeError);
    EXPECT_THROW(block_on(node->keys->key_status()), NodeError);
  }
}

// Walks through the checks in their order: a wallet, the files phrase of a MetaMask user, the
// confirmed backup, the unlocked key. Each step mends one thing and must then meet the next
// refusal.
TEST_F(WalletCommands, FinishOnboardingChecks) {
  expect_error(onboarding_failure(), NodeError::Kind::Coded, "Create, import or connect a wallet first.",
               ErrorCode::NotReady);
  use_metamask();
  expect_error(onboarding_failure(), NodeError::Kind::Coded,
               "MetaMask users need to create or import their 12-word files phrase.", ErrorCode::NotReady);
  // Replaces the MetaMask wallet by an in-node one, whose own 12 words serve for the files, so the
  // files phrase is no longer asked for.
  create(false);
  expect_error(onboarding_failure(), NodeError::Kind::Coded, "Confirm your 12 words (type the 3 words you are asked for).",
               ErrorCode::NotReady);
  confirm();
  // Creation had left the key unlocked; the restart closes it, so that the last check is reached.
  restart();
  expect_error(onboarding_failure(), NodeError::Kind::Coded,
               "The encryption key is locked. Enter your password to unlock it.", ErrorCode::NotReady);
  run(on_node::unlock_wallet, {{"password", "password 1"}});
  // The refused attempts must not have marked the node as onboarded.
  EXPECT_FALSE(setting("onboarded").has_value());
  const json status = block_on(on_node::finish_onboarding(*node));
  EXPECT_EQ(setting("onboarded"), "1");
  // The answer is the status view, already onboarded.
  EXPECT_EQ(status.at("onboarded"), true);
  EXPECT_EQ(status.at("wallet").at("kind"), "in_node");
  test_support::expect_command_keys(status, "finish_onboarding");
}

TEST_F(WalletCommands, FilesPhraseIsOnlyForMetamaskAndChecksItsPasswordNext) {
  // Two starting points, no wallet and then an in-node wallet. Both are wrapped in std::function
  // because each lambda has a type of its own and the list needs a single one.
  for (const auto& given : {std::function<void()>([] {}), std::function<void()>([this] { create(false); })}) {
    given();
    // The passwords are too short on purpose: the refusal must be about the kind of wallet, which
    // shows that this is checked first.
    for (const auto& [command, req] :
         {std::pair{&on_node::create_files_key, json{{"password", "short"}, {"replace", false}}},
          std::pair{&on_node::import_files_key, json{{"recovery_phrase", words_of(kStandardPhrase)}, {"password", "short"}}}}) {
      expect_error(failure(command, req), NodeError::Kind::InvalidInput,
                   "A files phrase is only for MetaMask wallets; an in-node wallet uses its own 12 words.");
    }
  }
  use_metamask();
  expect_error(failure(on_node::create_files_key, {{"password", "short"}, {"replace", false}}), NodeError::Kind::InvalidInput,
               "The password needs at least 8 characters.");
  // A refused password must leave no key file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "keystore" / "files-key"));
}

TEST_F(WalletCommands, CreateFilesKeyReplaceRules) {
  use_metamask();
  // Confirmed without any files key, a state that must not stand in the way of the first phrase or
  // count as its confirmation.
  confirm();
  // A first files phrase turns even a confirmed state into a pending one.
  const json first = run(on_node::create_files_key, {{"password", "password 1"}, {"replace", false}});
  EXPECT_EQ(first["recovery_phrase"].size(), 12U);
  auto keys = status();
  EXPECT_TRUE(keys.unlocked);
  EXPECT_FALSE(keys.locked);
  EXPECT_FALSE(keys.confirmed);
  EXPECT_EQ(std::vector<int>(keys.confirm_indices->begin(), keys.confirm_indices->end()),
            first["confirm_indices"].get<std::vector<int>>());
  // The record holds the address that belongs to the phrase, not the phrase itself, as the import
  // below shows by arriving at the same text.
  const auto first_record = setting("keys.files_key");
  std::string phrase;
  for (const auto& word : first["recovery_phrase"]) phrase += (phrase.empty() ? "" : " ") + word.get<std::string>();
  EXPECT_EQ(first_record, features::wallet::import_key({phrase, "password 1"}));

  expect_error(failure(on_node::create_files_key, {{"password", "password 1"}, {"replace", false}}), NodeError::Kind::Coded,
               kFilesExists, ErrorCode::Conflict);
  const json second = run(on_node::create_files_key, {{"password", "password 2"}, {"replace", true}});
  // A replacement brings a new phrase and a new record; the next line compares the words
  // themselves.
  EXPECT_NE(setting("keys.files_key"), first_record);
  EXPECT_NE(second["recovery_phrase"], first["recovery_phrase"]);
  // After this even replace true is refused, because the user may rely on the words already
  // written down.
  confirm();
  expect_error(failure(on_node::create_files_key, {{"password", "password 3"}, {"replace", true}}), NodeError::Kind::Coded,
               kFilesConfirmed, ErrorCode::Conflict);
}

TEST_F(WalletCommands, ImportFilesKeyWordsAndReplaceRules) {
  use_metamask();
  // Eleven words, with the first cut off, and thirteen, with one added.
  for (const std::string& phrase : {kStandardPhrase.substr(kStandardPhrase.find(' ') + 1), kStandardPhrase + " about"}) {
    expect_error(failure(on_node::import_files_key, {{"recovery_phrase", words_of(phrase)}, {"password", "password 1"}}),
                 NodeError::Kind::InvalidInput, "The files phrase must have exactly 12 words.");
  }
  // One item with all the words, tabs between some, capitals.
  const std::string one_item = "ABANDON abandon\tabandon abandon  abandon abandon abandon abandon abandon abandon "
                               "abandon About";
  // Words are counted after splitting and not by list items: this single item gives twelve, in
  // lower case, with the tab and the double space treated as plain gaps.
  EXPECT_EQ(run(on_node::import_files_key, {{"recovery_phrase", {one_item}}, {"password", "password 1"}}), json({{"ok", true}}));
  // The same phrase gives the same address here as when it is imported as an in-node wallet.
  EXPECT_EQ(setting("keys.files_key"), kStandardAddress);
  EXPECT_EQ(setting("keys.backup"), R"({"confirmed":true})");
  EXPECT_TRUE(status().unlocked);

  // The same phrase with a new password while confirmed; only the new password opens it.
  run(on_node::import_files_key, {{"recovery_phrase", words_of(kStandardPhrase)}, {"password", "password 2"}});
  restart();
  EXPECT_TRUE(status().locked);
  expect_error(failure(on_node::unlock_wallet, {{"password", "password 1"}}), NodeError::Kind::Coded, "Wrong password.",
               ErrorCode::Unauthorized);
  // The wrong password must leave the files key closed, so that the next unlock is what opens it.
  EXPECT_FALSE(status().unlocked);
  run(on_node::unlock_wallet, {{"password", "password 2"}});
  EXPECT_TRUE(status().unlocked);
  // The MetaMask wallet's own state is left alone.
  EXPECT_FALSE(block_on(node->wallet->signer()).has_value());

  // Another phrase: refused while confirmed; with the record gone every phrase is another one.
  const std::string other = "legal winner thank year wave sausage worth useful legal winner thank yellow";
  expect_error(failure(on_node::import_files_key, {{"recovery_phrase", words_of(other)}, {"password", "password 1"}}),
               NodeError::Kind::Coded, kAnotherFiles, ErrorCode::Conflict);
  // Without the record the node cannot tell that the standard phrase is the one in use, and as the
  // state is still confirmed it refuses even that one.
  block_on(node->pool.run([](db::Connection& c) { c.execute("DELETE FROM kv WHERE key = 'keys.files_key'"); }));
  expect_error(failure(on_node::import_files_key, {{"recovery_phrase", words_of(kStandardPhrase)}, {"password", "password 1"}}),
               NodeError::Kind::Coded, kAnotherFiles, ErrorCode::Conflict);
  // Unlocking writes the missing record back.
  restart();
  // The address is worked out anew from the key file, which still has the second password because
  // the refused imports did not touch it.
  run(on_node::unlock_wallet, {{"password", "password 2"}});
  EXPECT_EQ(setting("keys.files_key"), kStandardAddress);
  // With the backup unconfirmed another phrase is taken, and the changed record below shows that
  // it replaced the old one.
  set_setting("keys.backup", R"({"confirmed":false})");
  run(on_node::import_files_key, {{"recovery_phrase", words_of(other)}, {"password", "password 1"}});
  EXPECT_NE(setting("keys.files_key"), kStandardAddress);
}

// With no files key there is nothing to lock, so both flags are false and unlocking asks for a
// phrase instead of calling the password wrong.
TEST_F(WalletCommands, MetamaskUnlockWithoutAFilesPhrase) {
  use_metamask();
  restart();
  // The address is read from the database at the start and needs no password.
  EXPECT_EQ(node->wallet->address()->text(), kMetamask);
  const auto keys = status();
  EXPECT_FALSE(keys.locked);
  EXPECT_FALSE(keys.unlocked);
  expect_error(failure(on_node::unlock_wallet, {{"password", "password 1"}}), NodeError::Kind::Coded,
               "No files phrase yet: create or import your 12 words first.", ErrorCode::NotReady);
}

}  // namespace
}  // namespace vortan::api::commands
