// The shard sender over the node's peer endpoint: one vortan/1 put exchange per shard, on a
// connection of its own, the file streamed through a fixed 1 MiB buffer. The send is finished once
// the provider acknowledged the last byte, not when the last byte was queued.
#pragma once

#include <memory>

#include "features/orders/ports.hpp"

namespace vortan::net::quic {
class PeerNet;
}

namespace vortan::features::orders {

std::shared_ptr<const ShardSender> make_shard_sender(std::shared_ptr<net::quic::PeerNet> net);

}  // namespace vortan::features::orders
