/*
 * Tests whether a trivial command runs inside the configured WSL distribution, and keeps the
 * answer for a while so that repeated questions start no new process.
 */
#include "app/prover_probe.hpp"

#include <system_error>

#include "app/node_state.hpp"
#include "base/platform/process.hpp"
#include "base/runtime/runtime.hpp"

namespace vortan::app {

// `--` ends wsl.exe's own options and `true` exits with 0, so for "Ubuntu" success shows only that
// the distribution can run a command.
std::vector<std::string> prover_probe_command(const std::string& wsl_distro) {
  return {"wsl.exe", "-d", wsl_distro, "--", "true"};
}

namespace {

bool run_probe_program(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit) {
  platform::ProcessLimits limits;
  limits.stderr_tail_bytes = 0;
  limits.time_limit = time_limit;
  std::error_code error;
  const auto outcome = platform::run_process(platform::wsl_native_words(argv), limits, error);
  return !error && !outcome.timed_out && outcome.exit_code == 0;
}

bool still_fresh(const ProverProbeEntry& entry, MonotonicTime now) {
  if (now <= entry.tested_at) return true;
  // The cast drops fractions: an entry expires once the whole seconds elapsed reach
  // kProverProbeKeep.
  return std::chrono::duration_cast<std::chrono::seconds>(now - entry.tested_at) < kProverProbeKeep;
}

}  // namespace

// The lock is held across the run, so callers arriving meanwhile wait and then reuse its answer.
// The entry is stamped after the run, whose length therefore doesn't shorten its life.
runtime::Task<bool> probe_prover(ProverProbe& probe, ProbeRun run) {
  auto kept = co_await probe.lock();
  if (*kept && still_fresh(**kept, run.now())) co_return (*kept)->answer;
  bool answer = false;
  try {
    // A named job: GCC 12 destroys a capturing temporary inside a co_await expression twice.
    auto job = [argv = run.argv, limit = run.time_limit] { return run_probe_program(argv, limit); };
    answer = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception&) {
    // A failed launch counts as "no" and is kept just like an ordinary answer.
    answer = false;
  }
  *kept = ProverProbeEntry{run.now(), answer};
  co_return answer;
}

runtime::Task<bool> probe_wsl_prover(NodeState& node) {
  ProbeRun run;
  run.argv = prover_probe_command(node.config.prover.wsl_distro);
  co_return co_await probe_prover(node.prover_probe, std::move(run));
}

}  // namespace vortan::app
