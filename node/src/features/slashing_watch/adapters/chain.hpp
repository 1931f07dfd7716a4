// The missed-proof watch's port over the node's chain client: reads through its JSON-RPC provider,
// the report through its wallet sender. No outbox: the watch records its reports itself. Shared;
// immutable; takes no lock.
#pragma once

#include <memory>

#include "chain/client.hpp"
#include "features/slashing_watch/ports.hpp"

namespace vortan::features::slashing_watch {

std::shared_ptr<const SlashingChain> make_slashing_chain(chain::ChainClient client);

}  // namespace vortan::features::slashing_watch
