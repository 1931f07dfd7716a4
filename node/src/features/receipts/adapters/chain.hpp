// The receipts' chain port over the node's chain client: genesis() and periodLen() read from the
// market, the chain id and the market address from the client's configuration.
#pragma once

#include <memory>

#include "chain/client.hpp"
#include "features/receipts/ports.hpp"

namespace vortan::features::receipts {

std::shared_ptr<const ReceiptsChain> make_receipts_chain(chain::ChainClient client);

}  // namespace vortan::features::receipts
