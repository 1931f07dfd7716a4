/*
 * Moves passwords, phrases and keys from the JSON request into the keys service and answers with
 * what the interface shows next. Secret fields are read into SecretBytes and moved on, so the
 * request record does not keep a second copy. Creating a wallet or a files key answers a new
 * phrase challenge; importing or unlocking a wallet answers the wallet view, built after the
 * service's step has finished. An error from the service passes through unchanged, so an answer
 * means that the step succeeded, except for confirm_backup, whose result can be false.
 */
#include "api/commands/wallet.hpp"

#include <nlohmann/json.hpp>

#include "api/commands/request.hpp"
#include "api/views/records.hpp"
#include "api/views/wallet.hpp"
#include "features/keys/service.hpp"

namespace vortan::api::commands {
namespace {

// replace is false unless the request says otherwise, so replacing what exists has to be asked
// for.
struct PasswordReplaceReq {
  SecretBytes password;
  bool replace = false;
};

// Both sources are optional to the reader, so a request with both or with neither still reads. The
// command passes the two on as they came and leaves the choice to the keys service.
struct ImportWalletReq {
  // Each word of the phrase is a secret of its own, read by the SecretBytes reader element by
  // element.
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

// Shared by create_wallet and create_files_key, which therefore take the same argument and the
// same default for replace.
PasswordReplaceReq read_password_replace(const nlohmann::json& req) {
  return read_request<PasswordReplaceReq>(req, "struct R", json::required("password", &PasswordReplaceReq::password),
                                          json::defaulted("replace", &PasswordReplaceReq::replace, false));
}

}  // namespace

runtime::Task<nlohmann::json> create_wallet(features::keys::KeysService& keys, const nlohmann::json& req) {
  auto request = read_password_replace(req);
  // The result must be kept in a local: both the challenge and the address are taken from it
  // below.
  const auto created = co_await keys.create_wallet(std::move(request.password), request.replace);
  nlohmann::json answer = views::new_phrase_json(created.challenge);
  // The phrase view knows nothing of the address, so it is added here; create_files_key answers
  // the same view without it.
  answer["address"] = created.address;
  co_return answer;
}

runtime::Task<nlohmann::json> import_wallet(features::keys::KeysService& keys, const chain::ChainClient& chain,
                                            const nlohmann::json& req) {
  auto request = read_request<ImportWalletReq>(req, "struct R",
                                               json::nullable("recovery_phrase", &ImportWalletReq::recovery_phrase),
                                               json::nullable("private_key", &ImportWalletReq::private_key),
                                               json::required("password", &ImportWalletReq::password));
  co_await keys.import_wallet(std::move(request.recovery_phrase), std::move(request.private_key),
                              std::move(request.password));
  // The view comes after the import, so it describes the wallet as the import left it. It also
  // needs the chain client, and an error raised while building it becomes the command's error.
  co_return co_await views::wallet_view(keys.wallet(), chain);
}

runtime::Task<nlohmann::json> unlock_wallet(features::keys::KeysService& keys, const chain::ChainClient& chain,
                                            const nlohmann::json& req) {
  auto request =
      read_request<UnlockWalletReq>(req, "struct R", json::required("password", &UnlockWalletReq::password));
  // A failed unlock throws here, so no wallet view is built for it.
  co_await keys.unlock_wallet(std::move(request.password));
  co_return co_await views::wallet_view(keys.wallet(), chain);
}

runtime::Task<void> finish_onboarding(features::keys::KeysService& keys) { co_await keys.finish_onboarding(); }

runtime::Task<nlohmann::json> create_files_key(features::keys::KeysService& keys, const nlohmann::json& req) {
  auto request = read_password_replace(req);
  const auto challenge = co_await keys.create_files_key(std::move(request.password), request.replace);
  co_return views::new_phrase_json(challenge);
}

runtime::Task<nlohmann::json> import_files_key(features::keys::KeysService& keys, const nlohmann::json& req) {
  auto request = read_request<ImportFilesKeyReq>(req, "struct R",
                                                 json::required("recovery_phrase", &ImportFilesKeyReq::recovery_phrase),
                                                 json::required("password", &ImportFilesKeyReq::password));
  co_await keys.import_files_key(std::move(request.recovery_phrase), std::move(request.password));
  // The value is a constant: a failed import has already left by exception.
  co_return nlohmann::json{{"ok", true}};
}

runtime::Task<nlohmann::json> confirm_backup(features::keys::KeysService& keys, const nlohmann::json& req) {
  auto request = read_request<ConfirmBackupReq>(req, "struct R", json::required("words", &ConfirmBackupReq::words));
  // Unlike the other commands, a negative result is an answer here: false goes back as {"ok":
  // false}, and exceptions remain for real errors.
  const bool ok = co_await keys.confirm_backup(std::move(request.words));
  co_return nlohmann::json{{"ok", ok}};
}

}  // namespace vortan::api::commands
