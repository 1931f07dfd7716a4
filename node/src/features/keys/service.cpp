#include "features/keys/service.hpp"

#include <openssl/crypto.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "features/wallet/service.hpp"
#include "store/db/settings.hpp"
#include "vortan/codec/stream/encrypted_stream.hpp"

namespace vortan::features::keys {
namespace {

constexpr std::string_view kBackupKey = "keys.backup";
constexpr std::string_view kFilesKeyKey = "keys.files_key";
constexpr std::string_view kFilesKeyFile = "files-key";

NodeError key_file_error(std::string_view detail) {
  return NodeError::storage("Key file error: " + std::string(detail) + ".");
}

}  // namespace

std::filesystem::path files_key_path(const std::filesystem::path& data_dir) {
  return wallet::keystore_path(data_dir) / kFilesKeyFile;
}

std::string parse_files_key(const SecretBytes& secret) {
  try {
    return wallet::LocalSigner::from_secret(secret).address().text();
  } catch (const NodeError&) {
    throw NodeError::storage("The files key is not a valid secp256k1 key.");
  }
}

void encrypt_files_keystore(const std::filesystem::path& folder, const SecretBytes& secret, std::string_view password) {
  files::write_private_file(folder / kFilesKeyFile, wallet::encrypt_keystore_json(secret, password));
}

KeysService::KeysService(std::filesystem::path data_dir, db::Pool db, std::shared_ptr<wallet::WalletState> wallet)
    : data_dir_(std::move(data_dir)), db_(std::move(db)), wallet_(std::move(wallet)) {}

runtime::Task<void> KeysService::set_root_key(const SecretBytes& secret, KeySource source) {
  if (secret.size() != 32) throw std::invalid_argument("a files secret is 32 bytes");
  auto digest = codec::stream::derive_root_key(secret.view().first<32>());
  RootKey root{source, SecretBytes(std::span<const std::uint8_t>(digest))};
  OPENSSL_cleanse(digest.data(), digest.size());
  auto slot = co_await root_key_.write();
  *slot = std::move(root);
}

runtime::Task<SecretBytes> KeysService::unlocked_root_key() const {
  const auto slot = co_await root_key_.read();
  if (!*slot) {
    throw NodeError::coded("The encryption key is locked. Enter your password to unlock it.", ErrorCode::Locked);
  }
  co_return (*slot)->key;
}

runtime::Task<SecretBytes> KeysService::require_backup_confirmed() const {
  const auto state = co_await backup_state();
  if (!state.confirmed) {
    throw NodeError::coded("Confirm your 12 words first (type the 3 words you are asked for), then upload.",
                           ErrorCode::NotReady);
  }
  co_return co_await unlocked_root_key();
}

runtime::Task<SecretBytes> KeysService::wallet_secret() const {
  const auto signer = co_await wallet::service::unlocked_signer(*wallet_);
  if (!signer) throw NodeError::coded("The wallet is locked. Enter your password to unlock it.", ErrorCode::Locked);
  co_return signer->key().secret();
}

runtime::Task<std::optional<std::string>> KeysService::local_wallet_address() const {
  const auto info = co_await wallet::service::wallet_info(*wallet_);
  if (!info || info->is_metamask) co_return std::nullopt;
  co_return info->address;
}

runtime::Task<void> KeysService::require_metamask_wallet() const {
  const auto info = co_await wallet::service::wallet_info(*wallet_);
  if (!info || !info->is_metamask) {
    throw NodeError::invalid_input("A files phrase is only for MetaMask wallets; an in-node wallet uses its own 12 words.");
  }
}

runtime::Task<std::optional<std::string>> KeysService::files_key_record() const {
  co_return co_await db::kv_get(db_, std::string(kFilesKeyKey));
}

runtime::Task<void> KeysService::store_files_key(const SecretBytes& secret, SecretBytes password) const {
  const std::string address = parse_files_key(secret);
  const auto folder = wallet::keystore_path(data_dir_);
  std::error_code created;
  std::filesystem::create_directories(folder, created);
  if (created) throw NodeError::io(created, created.message());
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
  co_await db::kv_set(db_, std::string(kFilesKeyKey), address);
}

bool KeysService::files_keystore_exists() const {
  std::error_code error;
  const auto status = std::filesystem::status(files_key_path(data_dir_), error);
  return !error && std::filesystem::exists(status);
}

runtime::Task<KeyStatus> KeysService::key_status() const {
  const auto info = co_await wallet::service::wallet_info(*wallet_);
  const bool has_key = info && (!info->is_metamask || files_keystore_exists());
  bool unlocked = false;
  {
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
  if (!files_keystore_exists()) {
    throw NodeError::coded("No files phrase yet: create or import your 12 words first.", ErrorCode::NotReady);
  }
  auto open = [file = files_key_path(data_dir_), password = std::move(password)]() {
    return wallet::open_keystore(file, password.text());
  };
  std::optional<wallet::LocalSigner> opened;
  try {
    opened.emplace(co_await runtime::run_blocking(std::move(open)));
  } catch (const NodeError&) {
    // A file that went missing since the check is as unopenable as a damaged one.
    throw NodeError::coded("Wrong password.", ErrorCode::Unauthorized);
  } catch (const std::exception& error) {
    throw key_file_error(error.what());
  }
  const SecretBytes& secret = opened->key().secret();
  const auto record = co_await files_key_record();
  if (!record) co_await db::kv_set(db_, std::string(kFilesKeyKey), parse_files_key(secret));
  co_await set_root_key(secret, KeySource::FilesPhrase);
}

runtime::Task<void> KeysService::drop_wallet_root_key() {
  auto slot = co_await root_key_.write();
  if (*slot && (*slot)->source == KeySource::Wallet) slot->reset();
}

runtime::Task<backup::Backup> KeysService::backup_state() const {
  const auto stored = co_await db::kv_get(db_, std::string(kBackupKey));
  if (!stored) co_return backup::Backup{};
  try {
    co_return backup::from_json(*stored);
  } catch (const std::exception& error) {
    throw NodeError::storage("The backup state is corrupted: " + std::string(error.what()) + ".");
  }
}

runtime::Task<void> KeysService::save_backup_state(const backup::Backup& state) const {
  co_await db::kv_set(db_, std::string(kBackupKey), backup::to_json(state));
}

runtime::Task<NewChallenge> KeysService::start_backup_challenge(const SecretBytes& phrase) const {
  const auto words = text::split_whitespace(phrase.text());
  backup::Backup state{false, backup::new_challenge(words)};
  co_await save_backup_state(state);
  co_return NewChallenge{std::vector<std::string>(words.begin(), words.end()), state.challenge->indices};
}

runtime::Task<void> KeysService::ensure_replaceable(bool replace, std::string_view exists_text,
                                                    std::string_view confirmed_text) const {
  if (!replace) throw NodeError::coded(std::string(exists_text), ErrorCode::Conflict);
  const auto state = co_await backup_state();
  if (state.confirmed) throw NodeError::coded(std::string(confirmed_text), ErrorCode::Conflict);
}

}  // namespace vortan::features::keys
