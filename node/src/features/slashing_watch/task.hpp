// The slashing watch's task: one scan of the owner's orders for missed proofs after another, each
// raced against the node's token, an interval apart. Started with the node's tasks.
#pragma once

#include <memory>

#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "features/slashing_watch/service.hpp"

namespace vortan::features::slashing_watch {

// Scans at once, then after every `interval`, until `cancel` fires; a scan under way is raced
// against the token, so the stop never waits on it. A scan that ends with an error is logged at
// debug level.
runtime::Task<void> run(std::shared_ptr<SlashingWatch> watch, runtime::Duration interval, runtime::CancelToken cancel);

}  // namespace vortan::features::slashing_watch
