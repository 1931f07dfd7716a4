#include "features/slashing_watch/task.hpp"

#include <optional>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime/waits.hpp"

namespace vortan::features::slashing_watch {
namespace {

constexpr logging::Logger kWatchTaskLog("vortan_node::features::slashing_watch");

}  // namespace

// GCC 12 reports this coroutine frame's own allocation as mismatched (a false positive, depending
// on what else is compiled in the same unit).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<void> run(std::shared_ptr<SlashingWatch> watch, runtime::Duration interval,
                        runtime::CancelToken cancel) {
  while (true) {
    std::optional<NodeError> failure;
    try {
      // Raced against the token: a scan waits on the chain endpoint (a report may take minutes
      // to be mined), which must not hold the node's stop. Each check's claim goes with the scan.
      if (!co_await runtime::pass_or_cancelled(cancel, scan_once(*watch))) co_return;
    } catch (const NodeError& error) {
      failure = error;
    }
    if (failure) kWatchTaskLog.debug("canh phạt lỗi", {{"error", failure->display()}});
    if (co_await runtime::sleep_or_cancelled(watch->clock(), cancel, interval) == runtime::SleepOutcome::Cancelled) {
      co_return;
    }
  }
}
#pragma GCC diagnostic pop

}  // namespace vortan::features::slashing_watch
