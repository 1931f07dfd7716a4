// The node's keys beyond the wallet itself: the root key that protects the owner's file keys
// (derived anew after every start and held only in memory), the files phrase and its keystore
// `files-key` for MetaMask users, the key status that the views report, and the backup state of
// the last phrase shown (backup.hpp). KeysService is safe to use from any thread and task; no
// lock of it is held across a keystore operation or a database call.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/sync.hpp"
#include "base/secret.hpp"
#include "features/keys/backup.hpp"
#include "features/wallet/service.hpp"
#include "store/db/pool.hpp"

namespace vortan::features::keys {

enum class KeySource { Wallet, FilesPhrase };

struct RootKey {
  KeySource source = KeySource::Wallet;
  SecretBytes key;  // 32 bytes
};

struct KeyStatus {
  std::optional<std::array<std::uint8_t, 3>> confirm_indices;
  bool confirmed = false;
  bool unlocked = false;
  // A key exists that could be unlocked, but the root key is not held.
  bool locked = false;

  friend bool operator==(const KeyStatus&, const KeyStatus&) = default;
};

// The answer of a new phrase: its words in order and the positions to type back.
struct NewChallenge {
  std::vector<std::string> recovery_phrase;
  std::array<std::uint8_t, 3> confirm_indices{};
};

// `keystore/files-key` under the data directory.
std::filesystem::path files_key_path(const std::filesystem::path& data_dir);
// The address text of a files secret; Storage "The files key is not a valid secp256k1 key." for
// 0 or a value not below the group order.
std::string parse_files_key(const SecretBytes& secret);
// Writes the files keystore into the folder, replacing an older one whole. Blocking.
void encrypt_files_keystore(const std::filesystem::path& folder, const SecretBytes& secret, std::string_view password);

class KeysService {
 public:
  KeysService(std::filesystem::path data_dir, db::Pool db, std::shared_ptr<wallet::WalletState> wallet);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  wallet::WalletState& wallet() const { return *wallet_; }

  // Derives the root key of the secret and holds it, replacing any other.
  runtime::Task<void> set_root_key(const SecretBytes& secret, KeySource source);
  // The 32 bytes of the root key; Locked while none is held.
  runtime::Task<SecretBytes> unlocked_root_key() const;
  // The root key once the backup is confirmed; NotReady before, even while locked.
  runtime::Task<SecretBytes> require_backup_confirmed() const;
  // The unlocked in-node wallet's secret; Locked otherwise.
  runtime::Task<SecretBytes> wallet_secret() const;
  // The address text of an in-node wallet; none without a wallet or for a MetaMask wallet.
  runtime::Task<std::optional<std::string>> local_wallet_address() const;
  // InvalidInput unless the wallet is a MetaMask wallet.
  runtime::Task<void> require_metamask_wallet() const;
  runtime::Task<std::optional<std::string>> files_key_record() const;
  // Writes the files keystore under the password (on the blocking pool), then `keys.files_key`.
  runtime::Task<void> store_files_key(const SecretBytes& secret, SecretBytes password) const;
  runtime::Task<KeyStatus> key_status() const;
  // Opens the files keystore and holds the root key of its secret; NotReady without the file,
  // Unauthorized "Wrong password." when it cannot be opened.
  runtime::Task<void> unlock_files_key(SecretBytes password);
  // Empties the root key when it came from the in-node wallet.
  runtime::Task<void> drop_wallet_root_key();
  // Whether the files keystore file can be found.
  bool files_keystore_exists() const;

  // The stored backup state; unconfirmed without a challenge when none is stored, Storage
  // "The backup state is corrupted: {}." when it cannot be read.
  runtime::Task<backup::Backup> backup_state() const;
  runtime::Task<void> save_backup_state(const backup::Backup& state) const;
  // Stores a pending state with a fresh challenge over the phrase's words.
  runtime::Task<NewChallenge> start_backup_challenge(const SecretBytes& phrase) const;
  // Conflict with `exists_text` unless `replace`; Conflict with `confirmed_text` once confirmed.
  runtime::Task<void> ensure_replaceable(bool replace, std::string_view exists_text,
                                         std::string_view confirmed_text) const;

 private:
  std::filesystem::path data_dir_;
  db::Pool db_;
  std::shared_ptr<wallet::WalletState> wallet_;
  mutable runtime::AsyncRwLock<std::optional<RootKey>> root_key_;
};

}  // namespace vortan::features::keys
