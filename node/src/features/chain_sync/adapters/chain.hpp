// The event source over the node's chain client: blocks and logs through its JSON-RPC provider,
// orders, slots and offers through the market's view calls, converted to the mirror's text forms.
// Only logs emitted by the configured market (or, for transfers, the given token) come through.
// Slots are read in JSON-RPC batches whose size adapts to the endpoint (chain::eth::call_all).
#pragma once

#include <cstddef>
#include <memory>

#include "chain/client.hpp"
#include "features/chain_sync/ports.hpp"

namespace vortan::features::chain_sync {

struct EventSourceOptions {
  // The first batch of a `get_slots`; 1 reads every slot with a request of its own.
  std::size_t slot_batch = 100;
};

std::shared_ptr<const EventSource> make_event_source(chain::ChainClient client, EventSourceOptions options = {});

}  // namespace vortan::features::chain_sync
