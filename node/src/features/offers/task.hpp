// The offers task: a round about every 5 seconds that stores the node's current peer address as
// the endpoint, posts the offer again when the endpoint changed since it was last checked (a failed
// check is tried again after 30 seconds, one that found the offer's writes held at the next round),
// and about every 30 seconds finishes the shards left in matching. Runs until the cancellation
// token fires, which it observes during the offer check, the shard pass and the pause.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "features/offers/service.hpp"

namespace vortan::features::offers {

// The node's own address with its relay addresses only, as compact JSON; none while the peer
// endpoint knows no relay. May throw NodeError, which the round treats as none.
using RelayAddressSource = std::function<std::optional<std::string>()>;

inline constexpr runtime::Duration kOfferRoundPause = std::chrono::seconds(5);
inline constexpr std::uint64_t kOfferRetrySeconds = 30;
inline constexpr std::uint64_t kShardPassSeconds = 30;

// Waits on the service's clock.
runtime::Task<void> offers_task(std::shared_ptr<OfferService> service, RelayAddressSource relay_address,
                                runtime::CancelToken cancel);

}  // namespace vortan::features::offers
