/*
 * Gives the public-read feature its files key by passing the request straight to the keys service.
 * The adapter stores no key itself; it shares ownership of the service, which stays alive as long
 * as the adapter does.
 */
#include "features/public_read/adapters/keys.hpp"

#include "features/keys/service.hpp"

namespace vortan::features::public_read {
namespace {

class KeysFilesKey final : public FilesKey {
 public:
  explicit KeysFilesKey(std::shared_ptr<const keys::KeysService> keys) : keys_(std::move(keys)) {}

  runtime::Task<SecretBytes> unlocked_files_key() const override { return keys_->unlocked_root_key(); }

 private:
  std::shared_ptr<const keys::KeysService> keys_;
};

}  // namespace

std::shared_ptr<const FilesKey> make_files_key(std::shared_ptr<const keys::KeysService> keys) {
  return std::make_shared<KeysFilesKey>(std::move(keys));
}

}  // namespace vortan::features::public_read
