#include "api/commands/wallet.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>

#include "api/commands/request.hpp"
#include "api/views/wallet.hpp"
#include "base/text.hpp"
#include "features/keys/service.hpp"
#include "features/wallet/keys.hpp"
#include "features/wallet/mnemonic.hpp"
#include "store/db/settings.hpp"

namespace vortan::api::commands {
namespace {

using features::keys::KeySource;
using features::wallet::LocalSigner;

struct PasswordReplaceReq {
  SecretBytes password;
  bool replace = false;
};

struct ImportWalletReq {
  std::optional<std::vector<SecretBytes>> recovery_phrase;
  std::optional<SecretBytes> private_key;
  SecretBytes password;
};

struct UnlockWalletReq {
  SecretBytes password;
};

struct ImportFilesKeyReq {
  std::vector<SecretBytes> recovery_phrase;
  SecretBytes password;
};

struct ConfirmBackupReq {
  std::vector<std::string> words;
};

PasswordReplaceReq read_password_replace(const nlohmann::json& req) {
  return read_request<PasswordReplaceReq>(req, "struct R", json::required("password", &PasswordReplaceReq::password),
                                          json::required("replace", &PasswordReplaceReq::replace));
}

bool same_address(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The items joined by single spaces.
SecretBytes join_words(const std::vector<SecretBytes>& items) {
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

// A fresh 12-word phrase; a failure of the generator is a key file error.
SecretBytes generate_phrase() {
  try {
    return features::wallet::new_phrase();
  } catch (const std::exception& error) {
    throw NodeError::storage(std::string("Key file error: ") + error.what() + ".");
  }
}

LocalSigner signer_of_new_phrase(const SecretBytes& phrase) {
  try {
    return LocalSigner::from_secret(features::wallet::signer_from_phrase(phrase.text()));
  } catch (const NodeError& error) {
    throw NodeError::storage("Key file error: " + error.text() + ".");
  }
}

nlohmann::json challenge_answer(const features::keys::NewChallenge& challenge) {
  return nlohmann::json{{"recovery_phrase", challenge.recovery_phrase},
                        {"confirm_indices", challenge.confirm_indices}};
}

// The root key of the unlocked in-node wallet.
runtime::Task<void> hold_wallet_root_key(features::keys::KeysService& keys) {
  const SecretBytes secret = co_await keys.wallet_secret();
  co_await keys.set_root_key(secret, KeySource::Wallet);
}

}  // namespace

runtime::Task<nlohmann::json> create_wallet(features::wallet::WalletState& wallet, features::keys::KeysService& keys, const nlohmann::json& req) {
  auto request = read_password_replace(req);
  if (co_await keys.local_wallet_address()) {
    co_await keys.ensure_replaceable(
        request.replace,
        "This computer already has a wallet. Unlock it with your password, or use its 12 words to reset the password.",
        "This wallet's 12 words are already confirmed, so it cannot be replaced. Unlock it with your password, or use "
        "its 12 words to reset the password.");
  }
  features::wallet::check_password(request.password.text());
  const SecretBytes phrase = generate_phrase();
  LocalSigner signer = signer_of_new_phrase(phrase);
  const std::string address =
      co_await features::wallet::service::save_wallet(wallet, std::move(signer), std::move(request.password));
  co_await hold_wallet_root_key(keys);
  const auto challenge = co_await keys.start_backup_challenge(phrase);
  nlohmann::json answer = challenge_answer(challenge);
  answer["address"] = address;
  co_return answer;
}

runtime::Task<nlohmann::json> import_wallet(features::wallet::WalletState& wallet, features::keys::KeysService& keys, const chain::ChainClient& chain, const nlohmann::json& req) {
  auto request = read_request<ImportWalletReq>(req, "struct R",
                                               json::nullable("recovery_phrase", &ImportWalletReq::recovery_phrase),
                                               json::nullable("private_key", &ImportWalletReq::private_key),
                                               json::required("password", &ImportWalletReq::password));
  if (request.recovery_phrase.has_value() == request.private_key.has_value()) {
    throw NodeError::invalid_input("Give either recovery_phrase or private_key, not both.");
  }
  const SecretBytes input = request.private_key ? *request.private_key : join_words(*request.recovery_phrase);
  const features::wallet::ImportRequest import{input.text(), request.password.text()};
  if (const auto stored = co_await keys.local_wallet_address()) {
    // The same wallet again is a password reset; another one may replace it only while its words
    // are not confirmed.
    if (!same_address(features::wallet::import_key(import), *stored)) {
      const auto state = co_await keys.backup_state();
      if (state.confirmed) {
        throw NodeError::coded(
            "This computer already uses another wallet. Type that wallet's own 12 words to reset its password.",
            ErrorCode::Conflict);
      }
    }
  }
  LocalSigner signer = features::wallet::signer_from_secret(import);
  co_await features::wallet::service::save_wallet(wallet, std::move(signer), request.password);
  co_await hold_wallet_root_key(keys);
  co_await keys.save_backup_state(features::keys::backup::Backup{true, std::nullopt});
  co_return co_await views::wallet_view(wallet, chain);
}

runtime::Task<nlohmann::json> unlock_wallet(features::wallet::WalletState& wallet, features::keys::KeysService& keys, const chain::ChainClient& chain, const nlohmann::json& req) {
  auto request =
      read_request<UnlockWalletReq>(req, "struct R", json::required("password", &UnlockWalletReq::password));
  const auto info = co_await features::wallet::service::wallet_info(wallet);
  if (!info) throw NodeError::not_found("No wallet yet: create, import or connect one first.");
  if (info->is_metamask) {
    co_await keys.unlock_files_key(std::move(request.password));
    co_return co_await views::wallet_view(wallet, chain);
  }
  co_await features::wallet::service::unlock(wallet, std::move(request.password));
  co_await hold_wallet_root_key(keys);
  co_return co_await views::wallet_view(wallet, chain);
}

runtime::Task<void> finish_onboarding(features::wallet::WalletState& wallet, features::keys::KeysService& keys, const db::Pool& pool) {
  const auto info = co_await features::wallet::service::wallet_info(wallet);
  if (!info) throw NodeError::coded("Create, import or connect a wallet first.", ErrorCode::NotReady);
  const auto status = co_await keys.key_status();
  if (!status.unlocked) {
    if (!info->is_metamask || status.locked) {
      throw NodeError::coded("The encryption key is locked. Enter your password to unlock it.", ErrorCode::NotReady);
    }
    throw NodeError::coded("MetaMask users need to create or import their 12-word files phrase.", ErrorCode::NotReady);
  }
  if (!status.confirmed) {
    throw NodeError::coded("Confirm your 12 words (type the 3 words you are asked for).", ErrorCode::NotReady);
  }
  co_await db::kv_set(pool, "onboarded", "1");
}

runtime::Task<nlohmann::json> create_files_key(features::keys::KeysService& keys, const nlohmann::json& req) {
  auto request = read_password_replace(req);
  co_await keys.require_metamask_wallet();
  features::wallet::check_password(request.password.text());
  if (keys.files_keystore_exists()) {
    co_await keys.ensure_replaceable(
        request.replace,
        "This computer already has a files phrase. Unlock it with your password, or use its 12 words to reset the "
        "password.",
        "Your files phrase is already confirmed, so it cannot be replaced. Unlock it with your password, or use its 12 "
        "words to reset the password.");
  }
  const SecretBytes phrase = generate_phrase();
  const SecretBytes secret = features::wallet::signer_from_phrase(phrase.text());
  co_await keys.store_files_key(secret, std::move(request.password));
  co_await keys.set_root_key(secret, KeySource::FilesPhrase);
  co_return challenge_answer(co_await keys.start_backup_challenge(phrase));
}

runtime::Task<nlohmann::json> import_files_key(features::keys::KeysService& keys, const nlohmann::json& req) {
  auto request = read_request<ImportFilesKeyReq>(req, "struct R",
                                                 json::required("recovery_phrase", &ImportFilesKeyReq::recovery_phrase),
                                                 json::required("password", &ImportFilesKeyReq::password));
  co_await keys.require_metamask_wallet();
  features::wallet::check_password(request.password.text());
  // Items may be single words or whole phrases.
  std::vector<SecretBytes> words;
  for (const auto& item : request.recovery_phrase) {
    for (const auto piece : text::split_whitespace(item.text())) {
      std::string lowered = text::to_lower(piece);
      words.emplace_back(std::string_view(lowered));
      OPENSSL_cleanse(lowered.data(), lowered.size());
    }
  }
  if (words.size() != 12) throw NodeError::invalid_input("The files phrase must have exactly 12 words.");
  const SecretBytes secret = features::wallet::signer_from_phrase(join_words(words).text());
  if (keys.files_keystore_exists()) {
    const auto record = co_await keys.files_key_record();
    const std::string address = features::keys::parse_files_key(secret);
    if (record != address) {
      const auto state = co_await keys.backup_state();
      if (state.confirmed) {
        throw NodeError::coded(
            "This computer already uses another files phrase. Type that phrase's own 12 words to reset your password.",
            ErrorCode::Conflict);
      }
    }
  }
  co_await keys.store_files_key(secret, std::move(request.password));
  co_await keys.set_root_key(secret, KeySource::FilesPhrase);
  co_await keys.save_backup_state(features::keys::backup::Backup{true, std::nullopt});
  co_return nlohmann::json{{"ok", true}};
}

runtime::Task<nlohmann::json> confirm_backup(features::keys::KeysService& keys, const nlohmann::json& req) {
  const auto request =
      read_request<ConfirmBackupReq>(req, "struct R", json::required("words", &ConfirmBackupReq::words));
  if (request.words.size() != 3) {
    throw NodeError::invalid_input("Type exactly the 3 words you were asked for, in order.");
  }
  const auto state = co_await keys.backup_state();
  if (state.challenge) {
    if (!features::keys::backup::check_words(*state.challenge, request.words)) co_return nlohmann::json{{"ok", false}};
    co_await keys.save_backup_state(features::keys::backup::Backup{true, std::nullopt});
    co_return nlohmann::json{{"ok", true}};
  }
  if (state.confirmed) co_return nlohmann::json{{"ok", true}};
  throw NodeError::coded("There is no new phrase waiting for confirmation.", ErrorCode::NotReady);
}

}  // namespace vortan::api::commands
