// The proofs port over the node's chain adapter: the reads through the JSON-RPC provider, the
// slot read through the offers port of the same adapter, and the five writes through the
// outbox-backed write (kinds "open_period", "submit_proof", "settle_rewards",
// "withdraw_collateral", "report_missed_proof"). Shared; immutable; takes no lock.
#pragma once

#include <memory>

#include "chain/adapter.hpp"
#include "features/offers/ports.hpp"
#include "features/proofs/ports.hpp"

namespace vortan::features::proofs {

std::shared_ptr<const ProofsChain> make_proofs_chain(chain::ChainAdapter adapter,
                                                     std::shared_ptr<const offers::OffersChain> slots);

}  // namespace vortan::features::proofs
