// The read permits of downloads and retrieval checks, from the node's wallet.
#pragma once

#include <memory>

#include "features/download/ports.hpp"

namespace vortan::features::wallet {
class WalletState;
}

namespace vortan::features::download {

std::shared_ptr<const ReadPermits> make_read_permits(std::shared_ptr<wallet::WalletState> wallet);

}  // namespace vortan::features::download
