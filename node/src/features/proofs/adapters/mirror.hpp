// The proofs' mirror over the chain sync's read models: the provider's slots, each order's slots and
// its settled checks as the market's events left them in the node's database. Shared; immutable;
// takes no lock.
#pragma once

#include <memory>

#include "features/chain_sync/service.hpp"
#include "features/proofs/ports.hpp"

namespace vortan::features::proofs {

std::shared_ptr<const SlotMirror> make_slot_mirror(std::shared_ptr<const chain_sync::ChainSyncService> mirror);

}  // namespace vortan::features::proofs
