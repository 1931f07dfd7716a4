// The retrieval-answer task: one answer pass after another, each raced against the hosting token,
// kPassPause apart. Started by the hosting switch, at most once per run.
#pragma once

#include <memory>

#include "base/runtime/cancel.hpp"
#include "base/runtime/task.hpp"
#include "features/retrieval_answer/service.hpp"

namespace vortan::features::retrieval_answer {

// The retrieval-answer task: a pass raced against the token, then kPassPause, until the token
// fires. A failed pass is logged as a warning.
runtime::Task<void> run(std::shared_ptr<AnswerService> service, runtime::CancelToken cancel);

}  // namespace vortan::features::retrieval_answer
