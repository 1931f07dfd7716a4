// Whether the WSL distribution of the prover can run programs at all: the hosting blockers ask it
// when the prover runs inside WSL, and the status view shows it. Each answer is kept for 60
// seconds; callers are serialised by the probe's lock, so at most one test program runs at a time
// and a caller that waited finds the fresh answer. The test program is stopped after 15 seconds
// (the answer is then false), so a hung distribution cannot hold every caller of the lock.
// Safe from any runtime thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/sync.hpp"
#include "base/runtime/task.hpp"

namespace vortan::app {

struct NodeState;

using MonotonicTime = std::chrono::steady_clock::time_point;

struct ProverProbeEntry {
  MonotonicTime tested_at;  // taken after the test program ended
  bool answer = false;
};

using ProverProbe = runtime::AsyncMutex<std::optional<ProverProbeEntry>>;

inline constexpr std::chrono::seconds kProverProbeKeep{60};
inline constexpr std::chrono::seconds kProverProbeLimit{15};

// "wsl.exe", "-d", the distribution (one argument, whatever it holds), "--", "true".
std::vector<std::string> prover_probe_command(const std::string& wsl_distro);

struct ProbeRun {
  std::vector<std::string> argv;  // as the platform's WSL launcher is asked to start it
  std::chrono::milliseconds time_limit = kProverProbeLimit;
  std::function<MonotonicTime()> now = [] { return std::chrono::steady_clock::now(); };
};

// The kept answer when it is less than 60 whole seconds old (a clock that reads earlier counts
// as no time passed); otherwise true exactly when the program started and exited with 0 within
// its limit. Never fails.
runtime::Task<bool> probe_prover(ProverProbe& probe, ProbeRun run);

// The node's probe over its configured distribution, whatever the prover mode.
runtime::Task<bool> probe_wsl_prover(NodeState& node);

}  // namespace vortan::app
