// The provider's side of vortan/1: the shard handler that the peer request server calls for every
// put, get, segment and receipt, run against the offer service. Holds only the shared service;
// immutable and shared by every connection, so its operations run concurrently from many tasks.
#pragma once

#include <chrono>
#include <memory>

#include "features/offers/service.hpp"
#include "net/server.hpp"

namespace vortan::features::offers {

// The most leaves one segment request may ask for.
inline constexpr std::uint32_t kMaxSegmentLeaves = 128;

// Refused puts are logged kRefusedPutLogBurst a window: the first of each as they came, the next
// logged one carrying the count of those a full window left unlogged (`refused_since`).
inline constexpr std::chrono::seconds kRefusedPutLogWindow{10};
inline constexpr std::uint32_t kRefusedPutLogBurst = 4;

// put: the intake (a refusal is logged with its code, kRefusedPutLogBurst a kRefusedPutLogWindow); get: the read permit, the matched shard,
// the check leaf with its proof and the open data file (NodeError InvalidInput "The check leaf is
// out of range.", Storage "The check leaf is missing." or "The shard size on disk is wrong.");
// segment: the read permit, 1 to kMaxSegmentLeaves leaves within the shard with their proof
// (InvalidInput "The leaf count must be between 1 and 128." or "The requested range is out of
// bounds."); receipt: the receipt intake. None of them asks the chain for a peer. The handler of
// one peer (for_peer) shares the service and the log, and has the peer's puts before their place
// counted under its key (kAdmittingPutsPerPeer).
std::shared_ptr<net::ShardHandler> make_provider_handler(std::shared_ptr<OfferService> service);

}  // namespace vortan::features::offers
