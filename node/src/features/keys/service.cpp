/*
 * Keeps one root key in memory, derived either from the in-node wallet's secret or from the secret
 * of a files phrase, together with the stored state of the phrase backup. The commands that set up
 * or open a key take key_commands_ first, test what may be replaced, write the keystore, hold the
 * root key and store the backup state last. The private helpers open_files_key and
 * hold_wallet_root_key leave that lock to their callers. root_key_ has its own read-write lock,
 * taken just to test, copy or swap the key.
 */
#include "features/keys/service.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/sentences.hpp"
#include "base/text.hpp"
#include "features/wallet/service.hpp"
#include "store/db/settings.hpp"
#include "vortan/codec/stream/encrypted_stream.hpp"

namespace vortan::features::keys {
namespace {

constexpr std::string_view kBackupKey = "keys.backup";
// Holds the address of the files key and not the key itself, so import_files_key can recognise a
// phrase without opening the keystore.
constexpr std::string_view kFilesKeyKey = "keys.files_key";
constexpr std::string_view kFilesKeyFile = "files-key";

constexpr std::string_view kWalletExistsText = sentence::kWalletExists;
constexpr std::string_view kWalletConfirmedText = sentence::kWalletConfirmed;
constexpr std::string_view kAnotherWalletText = sentence::kAnotherWallet;
constexpr std::string_view kFilesExistsText = sentence::kFilesPhraseExists;
constexpr std::string_view kFilesConfirmedText = sentence::kFilesPhraseConfirmed;
constexpr std::string_view kAnotherFilesText = sentence::kAnotherFilesPhrase;
constexpr std::string_view kKeyLockedText = sentence::kKeyLocked;

using wallet::key_file_error;

// Only the ASCII letters are folded, so 0xAb matches 0xaB. Passing both end iterators makes texts
// of different lengths unequal instead of reading past the shorter one.
bool same_address(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The items joined by single spaces.
SecretBytes join_words(const std::vector<SecretBytes>& items) {
  // One separator is counted per item, which is one too many: items of 2 and 3 bytes add up to 7
  // and the buffer gets 6. An empty list stays at 0, since 0 - 1 would wrap to a huge size.
  std::size_t size = 0;
  for (const auto& item : items) size += item.size() + 1;
  SecretBytes joined(size == 0 ? 0 : size - 1);
  std::size_t at = 0;
  for (const auto& item : items) {
    if (at != 0) joined.data()[at++] = ' ';
    std::copy(item.view().begin(), item.view().end(), joined.data() + at);
    at += item.size();
  }
  return joined;
}

// Every white-space separated piece of the items, lower-cased, in order.
std::vector<SecretBytes> lowered_words(const std::vector<SecretBytes>& items) {
  std::vector<SecretBytes> words;
  for (const auto& item : items) {
    for (const auto piece : text::split_whitespace(item.text())) {
      std::string lowered = text::to_lower(piece);
      words.emplace_back(std::string_view(lowered));
      // The lowered word sits in a plain string, so it is overwritten before that memory is
      // released. OPENSSL_cleanse is used because an ordinary memset just before destruction may
      // be optimised away.
      OPENSSL_cleanse(lowered.data(), lowered.size());
    }
  }
  return words;
}

}  // namespace

std::filesystem::path files_key_path(const std::filesystem::path& data_dir) {
  return wallet::keystore_path(data_dir) / kFilesKeyFile;
}

// Building a signer is the validity check, and the address it yields doubles as the record kept
// under kFilesKeyKey.
std::string parse_files_key(const SecretBytes& secret) {
  try {
    return wallet::LocalSigner::from_secret(secret).address().text();
  } catch (const NodeError&) {
    throw NodeError::storage("The files key is not a valid secp256k1 key.");
  }
}

void encrypt_files_keystore(const std::filesystem::path& folder, const SecretBytes& secret, std::string_view password) {
  // The JSON is complete before the write begins, so a failure to encrypt leaves an existing file
  // untouched.
  files::write_private_file(folder / kFilesKeyFile, wallet::encrypt_keystore_json(secret, password));
}

KeysService::KeysService(std::filesystem::path data_dir, db::Pool db, std::shared_ptr<wallet::WalletState> wallet)
    : data_dir_(std::move(data_dir)), db_(std::move(db)), wallet_(std::move(wallet)) {}

runtime::Task<void> KeysService::set_root_key(const SecretBytes& secret, KeySource source) {
  // first<32>() below requires at least 32 bytes and is undefined on a shorter span, so the size
  // is tested before it.
  if (secret.size() != 32) throw NodeError::coded("A files secret is 32 bytes.", ErrorCode::Internal);
  auto digest = codec::stream::derive_root_key(secret.view().first<32>());
  RootKey root{source, SecretBytes(std::span<const std::uint8_t>(digest))};
  // The digest is a plain array on the coroutine's side, so it is wiped once root holds the key.
  // The derivation is finished before the write lock is taken, and readers wait just for the move.
  OPENSSL_cleanse(digest.data(), digest.size());
  auto slot = co_await root_key_.write();
  *slot = std::move(root);
}

runtime::Task<SecretBytes> KeysService::unlocked_root_key() const {
  const auto slot = co_await root_key_.read();
  if (!*slot) {
    throw NodeError::coded(std::string(kKeyLockedText), ErrorCode::Locked);
  }
  // The caller gets its own value, which stays usable after the lock is released and the slot is
  // replaced or emptied.
  co_return (*slot)->key;
}

runtime::Task<SecretBytes> KeysService::require_backup_confirmed() const {
  const auto state = co_await backup_state();
  if (!state.confirmed) {
    throw NodeError::coded(std::string(sentence::kConfirmWordsBeforeUpload),
                           ErrorCode::NotReady);
  }
  co_return co_await unlocked_root_key();
}

runtime::Task<SecretBytes> KeysService::wallet_secret() const {
  const auto signer = co_await wallet::service::unlocked_signer(*wallet_);
  if (!signer) throw wallet::service::wallet_locked_error();
  co_return signer->key().secret();
}

runtime::Task<std::optional<std::string>> KeysService::local_wallet_address() const {
  const auto info = co_await wallet::service::wallet_info(*wallet_);
  // create_wallet, import_wallet and connect_metamask test their replace rules only when this
  // gives an address, so none means there is no in-node key to protect.
  if (!info || info->is_metamask) co_return std::nullopt;
  co_return info->address;
}

runtime::Task<void> KeysService::require_metamask_wallet() const {
  const auto info = co_await wallet::service::wallet_info(*wallet_);
  if (!info || !info->is_metamask) {
    throw NodeError::invalid_input(std::string(sentence::kFilesPhraseOnlyForMetaMask));
  }
}

runtime::Task<std::optional<std::string>> KeysService::files_key_record() const {
  co_return co_await db::kv_get(db_, std::string(kFilesKeyKey));
}

runtime::Task<void> KeysService::store_files_key(const SecretBytes& secret, SecretBytes password) const {
  // Computed first so that an invalid secret throws before the folder or the file is touched.
  const std::string address = parse_files_key(secret);
  const auto folder = wallet::keystore_path(data_dir_);
  std::error_code created;
  std::filesystem::create_directories(folder, created);
  if (created) throw NodeError::io(created, created.message());
  // The job runs on the blocking pool, so it owns its folder, secret and password instead of
  // referring to this coroutine's arguments.
  auto write = [folder, secret, password = std::move(password)]() {
    encrypt_files_keystore(folder, secret, password.text());
  };
  try {
    co_await runtime::run_blocking(std::move(write));
  } catch (const NodeError& error) {
    throw key_file_error(error.text());
  } catch (const std::exception& error) {
    throw key_file_error(error.what());
  }
  // Written after the file: when the keystore cannot be written, the throw above leaves the
  // earlier record as it was.
  co_await db::kv_set(db_, std::string(kFilesKeyKey), address);
}

bool KeysService::files_keystore_exists() const {
  // With an error code the test does not throw for a file system error; a path that cannot be
  // examined counts as absent.
  std::error_code error;
  const auto status = std::filesystem::status(files_key_path(data_dir_), error);
  return !error && std::filesystem::exists(status);
}

runtime::Task<KeyStatus> KeysService::key_status() const {
  const auto info = co_await wallet::service::wallet_info(*wallet_);
  // An in-node wallet always has a key to unlock, a MetaMask wallet only with a files keystore. A
  // MetaMask wallet without one is therefore neither locked nor unlocked, and finish_onboarding
  // relies on that to ask for a files phrase.
  const bool has_key = info && (!info->is_metamask || files_keystore_exists());
  bool unlocked = false;
  {
    // The inner scope releases the read lock before backup_state goes to the database.
    const auto slot = co_await root_key_.read();
    unlocked = slot->has_value();
  }
  const auto state = co_await backup_state();
  KeyStatus status;
  if (state.challenge) status.confirm_indices = state.challenge->indices;
  status.confirmed = state.confirmed;
  status.unlocked = unlocked;
  status.locked = has_key && !unlocked;
  co_return status;
}

runtime::Task<void> KeysService::unlock_files_key(SecretBytes password) {
  const auto held = co_await key_commands_.lock();
  // The work is split off because unlock_wallet, which already holds key_commands_, needs it too.
  co_await open_files_key(std::move(password));
}

runtime::Task<void> KeysService::open_files_key(SecretBytes password) {
  const auto no_phrase = [] {
    return NodeError::coded(std::string(sentence::kNoFilesPhraseYet), ErrorCode::NotReady);
  };
  if (!files_keystore_exists()) throw no_phrase();
  auto open = [file = files_key_path(data_dir_), password = std::move(password)]() {
    return wallet::open_keystore_secret(file, password.text());
  };
  // The optional lets the secret be produced inside the try and used after it.
  std::optional<SecretBytes> opened;
  try {
    opened.emplace(co_await runtime::run_blocking(std::move(open)));
  } catch (const NodeError& error) {
    // A file gone since the check is as absent as one never made; a wrong password and a damaged
    // file keep their own errors.
    if (error.kind() == NodeError::Kind::NotFound) throw no_phrase();
    throw;
  } catch (const std::exception& error) {
    throw key_file_error(error.what());
  }
  const SecretBytes& secret = *opened;
  // Checked whether or not the record is there: the root key is only ever made of a real key.
  std::string address = parse_files_key(secret);
  const auto record = co_await files_key_record();
  // Only a missing record is filled in; one that is there is neither compared nor overwritten.
  // Without it, a later import of this same phrase would be treated as a different one.
  if (!record) co_await db::kv_set(db_, std::string(kFilesKeyKey), std::move(address));
  co_await set_root_key(secret, KeySource::FilesPhrase);
}

runtime::Task<void> KeysService::connect_metamask(chain::Address address, std::optional<std::string> asked_over) {
  // Under the lock of the commands that set up a wallet: one of those and this take turns, and
  // the later one sees what the other left.
  const auto held = co_await key_commands_.lock();
  if (const auto stored = co_await local_wallet_address()) {
    // An address that matches means the user asked with this very wallet in place, so the backup
    // is not tested. With none asked over, a wallet stored since is refused if confirmed and
    // replaced if not.
    const bool asked_with_it = asked_over && same_address(*asked_over, *stored);
    if (!asked_with_it && (co_await backup_state()).confirmed) {
      throw NodeError::coded(std::string(kLateConnectText), ErrorCode::Conflict);
    }
  }
  // Saved before the root key is dropped: a throw here skips the drop, and the held key still
  // belongs to the wallet that stays.
  co_await wallet::service::save_browser_wallet(*wallet_, address);
  co_await drop_wallet_root_key();
}

runtime::Task<void> KeysService::drop_wallet_root_key() {
  auto slot = co_await root_key_.write();
  // The source is tested and the slot emptied under one write lock, so a files phrase key set in
  // between cannot be dropped by mistake.
  if (*slot && (*slot)->source == KeySource::Wallet) slot->reset();
}

runtime::Task<backup::Backup> KeysService::backup_state() const {
  const auto stored = co_await db::kv_get(db_, std::string(kBackupKey));
  if (!stored) co_return backup::Backup{};
  try {
    co_return backup::from_json(*stored);
  } catch (const std::exception& error) {
    // Unreadable state is an error and is not taken as unconfirmed, because unconfirmed would let
    // a confirmed wallet or phrase be replaced.
    throw NodeError::storage("The backup state is corrupted: " + std::string(error.what()) + ".");
  }
}

runtime::Task<void> KeysService::save_backup_state(const backup::Backup& state) const {
  co_await db::kv_set(db_, std::string(kBackupKey), backup::to_json(state));
}

runtime::Task<NewChallenge> KeysService::start_backup_challenge(const SecretBytes& phrase) const {
  const auto words = text::split_whitespace(phrase.text());
  // Starting a challenge also withdraws an earlier confirmation, which belonged to the previous
  // phrase.
  backup::Backup state{false, backup::new_challenge(words)};
  // Stored before the words are handed out, so the caller does not receive a phrase whose
  // challenge could not be saved.
  co_await save_backup_state(state);
  co_return NewChallenge{std::vector<std::string>(words.begin(), words.end()), state.challenge->indices};
}

runtime::Task<void> KeysService::ensure_replaceable(bool replace, std::string_view exists_text,
                                                    std::string_view confirmed_text) const {
  // Without replace the backup state is not read, so the user first hears that a key exists. With
  // replace, a confirmed backup still refuses.
  if (!replace) throw NodeError::coded(std::string(exists_text), ErrorCode::Conflict);
  const auto state = co_await backup_state();
  if (state.confirmed) throw NodeError::coded(std::string(confirmed_text), ErrorCode::Conflict);
}

// Throws the locked error unless the wallet is unlocked, so callers run it after creating, saving
// or unlocking one.
runtime::Task<void> KeysService::hold_wallet_root_key() {
  const SecretBytes secret = co_await wallet_secret();
  co_await set_root_key(secret, KeySource::Wallet);
}

runtime::Task<NewWallet> KeysService::create_wallet(SecretBytes password, bool replace) {
  const auto held = co_await key_commands_.lock();
  // Tested before the new wallet is made, since wallet::service::create_wallet is called without
  // word of what it replaces.
  if (co_await local_wallet_address()) co_await ensure_replaceable(replace, kWalletExistsText, kWalletConfirmedText);
  auto created = co_await wallet::service::create_wallet(*wallet_, std::move(password));
  co_await hold_wallet_root_key();
  auto challenge = co_await start_backup_challenge(created.phrase);
  co_return NewWallet{std::move(created.address), std::move(challenge)};
}

runtime::Task<void> KeysService::import_wallet(std::optional<std::vector<SecretBytes>> recovery_phrase,
                                               std::optional<SecretBytes> private_key, SecretBytes password) {
  const auto held = co_await key_commands_.lock();
  // Equal answers mean that both were given or neither was.
  if (recovery_phrase.has_value() == private_key.has_value()) {
    throw NodeError::invalid_input(std::string(sentence::kPhraseOrKey));
  }
  const SecretBytes input = private_key ? std::move(*private_key) : join_words(*recovery_phrase);
  const wallet::ImportRequest import{input.text(), password.text()};
  if (const auto stored = co_await local_wallet_address()) {
    // The same wallet again is a password reset; another one may replace it only while its words
    // are not confirmed.
    if (!same_address(wallet::import_key(import), *stored)) {
      const auto state = co_await backup_state();
      if (state.confirmed) throw NodeError::coded(std::string(kAnotherWalletText), ErrorCode::Conflict);
    }
  }
  // Input that yields no signer throws here, before save_wallet changes what is stored.
  wallet::LocalSigner signer = wallet::signer_from_secret(import);
  co_await wallet::service::save_wallet(*wallet_, std::move(signer), password);
  co_await hold_wallet_root_key();
  // Whoever imports already has the phrase or key, so there is nothing to type back. This also
  // clears a challenge left pending by an earlier phrase.
  co_await save_backup_state(backup::Backup{true, std::nullopt});
}

runtime::Task<void> KeysService::unlock_wallet(SecretBytes password) {
  const auto held = co_await key_commands_.lock();
  const auto info = co_await wallet::service::wallet_info(*wallet_);
  if (!info) throw wallet::service::no_wallet_error(ErrorCode::NotFound);
  // The node has no secret of a MetaMask account, so here the password is the one of the files
  // keystore.
  if (info->is_metamask) {
    co_await open_files_key(std::move(password));
    co_return;
  }
  co_await wallet::service::unlock(*wallet_, std::move(password));
  co_await hold_wallet_root_key();
}

runtime::Task<void> KeysService::finish_onboarding() {
  const auto info = co_await wallet::service::wallet_info(*wallet_);
  if (!info) throw NodeError::coded(std::string(sentence::kNoWalletToConfirm), ErrorCode::NotReady);
  const auto status = co_await key_status();
  if (!status.unlocked) {
    // An in-node wallet, or a MetaMask wallet with its files keystore on disk, just needs
    // unlocking. A MetaMask wallet without that file falls through and is told to set up a files
    // phrase.
    if (!info->is_metamask || status.locked) throw NodeError::coded(std::string(kKeyLockedText), ErrorCode::NotReady);
    throw NodeError::coded(std::string(sentence::kMetaMaskNeedsFilesPhrase), ErrorCode::NotReady);
  }
  if (!status.confirmed) {
    throw NodeError::coded(std::string(sentence::kConfirmWords), ErrorCode::NotReady);
  }
  co_await db::kv_set(db_, std::string(kOnboardedSetting), "1");
}

runtime::Task<NewChallenge> KeysService::create_files_key(SecretBytes password, bool replace) {
  const auto held = co_await key_commands_.lock();
  co_await require_metamask_wallet();
  // Checked before a phrase is generated or an existing keystore replaced.
  wallet::check_password(password.text());
  if (files_keystore_exists()) co_await ensure_replaceable(replace, kFilesExistsText, kFilesConfirmedText);
  const SecretBytes phrase = wallet::service::generate_phrase();
  const SecretBytes secret = wallet::signer_from_phrase(phrase.text());
  // The keystore is written before the key is held and the words are returned, so a failed write
  // shows the user no phrase.
  co_await store_files_key(secret, std::move(password));
  co_await set_root_key(secret, KeySource::FilesPhrase);
  co_return co_await start_backup_challenge(phrase);
}

runtime::Task<void> KeysService::import_files_key(std::vector<SecretBytes> recovery_phrase, SecretBytes password) {
  const auto held = co_await key_commands_.lock();
  co_await require_metamask_wallet();
  wallet::check_password(password.text());
  const auto words = lowered_words(recovery_phrase);
  if (words.size() != 12) throw NodeError::invalid_input(std::string(sentence::kFilesPhraseWordCount));
  // Rejoined from the lowered pieces, so that " Alpha  beta" and "alpha beta" give the same text
  // to derive the secret from.
  const SecretBytes secret = wallet::signer_from_phrase(join_words(words).text());
  if (files_keystore_exists()) {
    // The phrase on disk again is a password reset; without a record every phrase is another one.
    const auto record = co_await files_key_record();
    // Exact comparison is enough here, unlike with same_address, because the record was itself
    // written from the result of parse_files_key.
    if (record != parse_files_key(secret)) {
      const auto state = co_await backup_state();
      if (state.confirmed) throw NodeError::coded(std::string(kAnotherFilesText), ErrorCode::Conflict);
    }
  }
  co_await store_files_key(secret, std::move(password));
  co_await set_root_key(secret, KeySource::FilesPhrase);
  co_await save_backup_state(backup::Backup{true, std::nullopt});
}

runtime::Task<bool> KeysService::confirm_backup(std::vector<std::string> words) {
  const auto held = co_await key_commands_.lock();
  if (words.size() != 3) throw NodeError::invalid_input(std::string(sentence::kTypeThreeWords));
  const auto state = co_await backup_state();
  // A pending challenge is looked at before the confirmed flag, so typed words are checked
  // whenever there is something to check them against.
  if (state.challenge) {
    // Wrong words change nothing: the same challenge stays stored and can be tried again.
    if (!backup::check_words(*state.challenge, words)) co_return false;
    co_await save_backup_state(backup::Backup{true, std::nullopt});
    co_return true;
  }
  // A request repeated after success lands here and gets true again, without its words being
  // compared.
  if (state.confirmed) co_return true;
  throw NodeError::coded(std::string(sentence::kNoPhraseToConfirm), ErrorCode::NotReady);
}

}  // namespace vortan::features::keys
