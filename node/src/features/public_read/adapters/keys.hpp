// The files-key port over the node's keys service: the root key it holds while unlocked.
#pragma once

#include <memory>

#include "features/public_read/ports.hpp"

namespace vortan::features::keys {
class KeysService;
}

namespace vortan::features::public_read {

std::shared_ptr<const FilesKey> make_files_key(std::shared_ptr<const keys::KeysService> keys);

}  // namespace vortan::features::public_read
