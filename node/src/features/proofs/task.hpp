// The proof task: one round of the proof service after another, each raced against the hosting
// token, 5 seconds apart. Started by the hosting switch, at most once per run.
#pragma once

#include <memory>

#include "base/runtime/cancel.hpp"
#include "base/runtime/task.hpp"
#include "features/proofs/service.hpp"

namespace vortan::features::proofs {

// The proof loop: a pass, then 5 seconds, until `cancel` fires. A failed pass is logged and the
// next one follows the same 5 seconds later.
runtime::Task<void> run(std::shared_ptr<ProofService> service, runtime::CancelToken cancel);

}  // namespace vortan::features::proofs
