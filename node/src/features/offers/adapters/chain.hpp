// The offers port over the node's chain adapter: the provider from its wallet sender, the reads
// through the JSON-RPC provider (a reverted getSlot reads as an unknown slot), the collateral check against the USDG balance and allowance, and the three writes through
// the outbox-backed write (kinds "post_offer", "withdraw_offer", "match_slot"). Shared; immutable;
// takes no lock.
#pragma once

#include <memory>

#include "chain/adapter.hpp"
#include "features/offers/ports.hpp"

namespace vortan::features::offers {

std::shared_ptr<const OffersChain> make_offers_chain(chain::ChainAdapter adapter);

}  // namespace vortan::features::offers
