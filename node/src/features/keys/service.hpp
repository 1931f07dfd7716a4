// The node's keys beyond the wallet itself: the root key that protects the owner's file keys
// (derived anew after every start and held only in memory), the files phrase and its keystore
// `files-key` for MetaMask users, the key status that the views report, and the backup state of
// the last phrase shown (backup.hpp). It also runs the onboarding flows that tie the wallet to
// these keys (create, import and unlock the wallet, the files phrase, the backup check), with the
// rules on replacing a wallet or a phrase. KeysService is safe to use from any thread and task; the
// commands that replace a wallet, a files key or the backup state run one at a time, and no other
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

// The setting that finish_onboarding stores as "1".
inline constexpr std::string_view kOnboardedSetting = "onboarded";
// Why a MetaMask connection answered late was turned down.
inline constexpr std::string_view kLateConnectText =
    "MetaMask was not connected: since this page was opened, a wallet was set up in Vortan and its 12 words were "
    "confirmed, and Vortan keeps it. You can close this page.";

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

// A new in-node wallet's address and the backup challenge over its words.
struct NewWallet {
  std::string address;
  NewChallenge challenge;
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
  // Opens the files keystore and holds the root key of its secret, writing `keys.files_key` when
  // it is missing; one key command at a time, so that an import cannot write a new keystore between
  // this reading the old one and holding its key. NotReady without the file, Unauthorized "Wrong
  // password." for a password that does not open it, the keystore's Storage error for a damaged or
  // unreadable file, Storage "The files key is not a valid secp256k1 key." for a secret that is no
  // key.
  runtime::Task<void> unlock_files_key(SecretBytes password);
  // Makes the MetaMask account the node's wallet (wallet::service::save_browser_wallet), then
  // drops a root key that came from the in-node wallet; one of the files phrase stays. A failure
  // to store the row changes nothing. `asked_over` is the in-node wallet's address when the user
  // asked to connect (none without one): an in-node wallet set up since then whose words are
  // confirmed stays, and the connection is refused with Coded Conflict kLateConnectText, since
  // files sealed with its root key would no longer open.
  runtime::Task<void> connect_metamask(chain::Address address, std::optional<std::string> asked_over);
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

  // The onboarding flows, one per wallet command. Each stops at its first error; what it wrote
  // before that stays (a saved wallet stays saved and unlocked).

  // A stored in-node wallet is replaced only with `replace` and while its words are unconfirmed
  // (Conflict otherwise; a MetaMask wallet is replaced without a test). Then a new in-node wallet
  // (wallet::service::create_wallet), its root key, and a backup challenge over its 12 words.
  runtime::Task<NewWallet> create_wallet(SecretBytes password, bool replace);
  // The wallet of exactly one of the phrase (items joined by single spaces) and the private key
  // (InvalidInput otherwise), saved under the password, unlocked, its root key held and its backup
  // counted as confirmed. The stored in-node wallet again is a password reset; another one
  // replaces it only while the backup is unconfirmed (Conflict otherwise).
  runtime::Task<void> import_wallet(std::optional<std::vector<SecretBytes>> recovery_phrase,
                                    std::optional<SecretBytes> private_key, SecretBytes password);
  // Opens the stored wallet's key: the files key for a MetaMask wallet, otherwise the keystore
  // (wallet::service::unlock), whose root key is then held; one key command at a time. The
  // no-wallet error with NotFound.
  runtime::Task<void> unlock_wallet(SecretBytes password);
  // Stores `onboarded` once there is a wallet, its root key is held and the backup is confirmed;
  // NotReady with the first of these that is missing.
  runtime::Task<void> finish_onboarding();
  // A MetaMask user's new files phrase under the password: the wallet test, the password rule, and
  // while a files keystore exists the replace rule; answers its backup challenge.
  runtime::Task<NewChallenge> create_files_key(SecretBytes password, bool replace);
  // A MetaMask user's files phrase from exactly 12 words (items may be single words or whole
  // phrases, any case). The phrase on disk again is a password reset; another one replaces it
  // only while the backup is unconfirmed (Conflict otherwise). The backup counts as confirmed.
  runtime::Task<void> import_files_key(std::vector<SecretBytes> recovery_phrase, SecretBytes password);
  // Whether the 3 typed words prove the pending challenge, which is then confirmed; true when
  // already confirmed without a challenge. InvalidInput for another count of words, NotReady when
  // no phrase is waiting.
  runtime::Task<bool> confirm_backup(std::vector<std::string> words);

 private:
  // The root key of the unlocked in-node wallet, held.
  runtime::Task<void> hold_wallet_root_key();
  // unlock_files_key's work. Requires: key_commands_ held.
  runtime::Task<void> open_files_key(SecretBytes password);

  std::filesystem::path data_dir_;
  db::Pool db_;
  std::shared_ptr<wallet::WalletState> wallet_;
  mutable runtime::AsyncRwLock<std::optional<RootKey>> root_key_;
  // Taken by each command that replaces a wallet, a files key or the backup state, and by the
  // unlocks that read them, for the whole command: two at once would leave one's wallet with the
  // other's backup words, or hold the key of a files keystore that an import just replaced.
  runtime::AsyncMutex<> key_commands_;
};

}  // namespace vortan::features::keys
