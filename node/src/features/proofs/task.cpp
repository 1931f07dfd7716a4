/*
 * Runs proof rounds one after another until the cancel token fires. Each round goes through
 * run_proofs_pass together with the token; an empty result ends the loop, a NodeError is logged,
 * and after either a summary or an error comes the same cancellable pause.
 */
#include "features/proofs/task.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime/waits.hpp"

namespace vortan::features::proofs {
namespace {

constexpr logging::Logger kProofLoopLog("vortan_node::features::proofs");
constexpr runtime::Duration kPassPause = std::chrono::seconds(5);

}  // namespace

runtime::Task<void> run(std::shared_ptr<ProofService> service, runtime::CancelToken cancel) {
  const runtime::Clock& clock = *service->clock();
  while (true) {
    std::optional<NodeError> failure;
    try {
      const auto summary = co_await runtime::run_proofs_pass(cancel, service->run_round());
      if (!summary) co_return;
      // A round that neither submitted nor failed anything stays out of the log.
      if (!summary->submitted.empty() || !summary->failed.empty()) {
        kProofLoopLog.info("vòng bằng chứng", {{"period", summary->period ? std::to_string(*summary->period) : ""},
                                               {"submitted", summary->submitted.size()},
                                               {"failed", summary->failed.size()}});
      }
    } catch (const NodeError& error) {
      // Copied out so that the handler ends first: C++ forbids co_await inside a catch block, and
      // the pause follows.
      failure = error;
    }
    if (failure) kProofLoopLog.warn("vòng bằng chứng lỗi", {{"error", failure->display()}});
    if (co_await runtime::sleep_or_cancelled(clock, cancel, kPassPause) == runtime::SleepOutcome::Cancelled) co_return;
  }
}

}  // namespace vortan::features::proofs
