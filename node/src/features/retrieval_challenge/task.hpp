// The owner's challenge sweep: one settling pass over the open retrieval challenges after another,
// a pause apart. Started with the node's tasks.
#pragma once

#include <memory>

#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "features/retrieval_challenge/service.hpp"

namespace vortan::features::retrieval_challenge {

// Sweeps at once and again `pause` after each sweep ends, until `cancel` fires; a failed sweep is
// logged as a warning.
runtime::Task<void> run(std::shared_ptr<const RetrievalChallengeService> service, runtime::Duration pause,
                        runtime::CancelToken cancel);

}  // namespace vortan::features::retrieval_challenge
