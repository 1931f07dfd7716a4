// The storage orders' two long-lived tasks: the upload worker, which turns queued uploads into
// placed orders one at a time, and the matching loop, which sends the shards of placed orders to
// providers. Each runs until its token fires and logs a failed pass before going on.
#pragma once

#include <memory>

#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "features/orders/service.hpp"

namespace vortan::features::orders {

// Settles placements left by the last run (60 receipt lookups each), then takes one waiting
// upload after another; when none waits it sleeps until a queue operation wakes it, or 30 s.
runtime::Task<void> upload_worker(std::shared_ptr<OrderService> service, runtime::CancelToken token);

// One matching pass at once, then one `interval` after the end of each (sooner when woken).
runtime::Task<void> matching_loop(runtime::Duration interval, std::shared_ptr<OrderService> service,
                                  runtime::CancelToken cancel);

}  // namespace vortan::features::orders
