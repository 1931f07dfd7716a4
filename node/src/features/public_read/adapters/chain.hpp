// The public-read chain port over the node's chain client: the mark-public call (selector
// bd9f3f6e) sent to the market through the client's wallet sender.
#pragma once

#include <memory>

#include "chain/client.hpp"
#include "features/public_read/ports.hpp"

namespace vortan::features::public_read {

std::shared_ptr<const PublicReadChain> make_public_read_chain(chain::ChainClient client);

}  // namespace vortan::features::public_read
