// The chain sync task: one event pass after another, each successful one followed by a pass of
// the wallet's USDG transfer scan, pausing a poll interval between passes (50 ms while a pass
// stopped short of the chain head) and doubling its pause after failures up to 60 s. Runs until
// the node's cancellation token fires, which it observes only while it waits.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "features/chain_sync/ports.hpp"
#include "features/chain_sync/service.hpp"

namespace vortan::features::chain_sync {

// The wallet's current address, none while there is no wallet.
using WalletAddressSource = std::function<std::optional<Address>()>;

// `poll_ms` milliseconds, never less than 200.
runtime::Duration poll_interval(std::uint64_t poll_ms);

// Waits on the service's clock. Without a wallet address source (an empty function) the transfer
// scan never runs. Requires: the only caller of apply_round and scan_transfers on this service.
runtime::Task<void> run(runtime::Duration poll_interval, std::shared_ptr<ChainSyncService> service,
                        std::shared_ptr<const EventSource> source, runtime::CancelToken cancel,
                        WalletAddressSource wallet_address, Address token);

}  // namespace vortan::features::chain_sync
