// The event source over the node's chain client: blocks and logs through its JSON-RPC provider,
// orders, slots and offers through the market's view calls, converted to the mirror's text forms.
// Only logs emitted by the configured market (or, for transfers, the given token) come through.
#pragma once

#include <memory>

#include "chain/client.hpp"
#include "features/chain_sync/ports.hpp"

namespace vortan::features::chain_sync {

std::shared_ptr<const EventSource> make_event_source(chain::ChainClient client);

}  // namespace vortan::features::chain_sync
