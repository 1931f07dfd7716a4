// Child processes the node starts and waits for (the prover, and the WSL words it is given): an
// argument vector spawned with posix_spawn (never a shell) in a process group of its own, standard
// input and output on /dev/null, standard error captured with only its last bytes kept, and a time
// limit and a give-up flag after either of which the whole group is killed. On Linux the WSL launcher runs the words it is
// given natively, Linux being its own Linux. Blocking: callers run it on the blocking pool. Safe
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vortan::platform {

struct ProcessLimits {
  std::size_t stderr_tail_bytes = 4096;         // at most this many of the last bytes are kept
  std::optional<std::chrono::milliseconds> time_limit;  // none: wait for the exit
  // When it turns true (the run is no longer awaited) the whole group is killed within 100 ms.
  std::shared_ptr<const std::atomic<bool>> given_up;
};

struct ProcessOutcome {
  // The exit code; none when a signal ended the process or the time limit killed it.
  std::optional<int> exit_code;
  bool timed_out = false;
  bool given_up = false;
  std::string stderr_tail;  // raw bytes
};

// Runs argv[0] (looked up in PATH when it names no folder) with the rest as its arguments.
// An error code when it cannot be started or waited for. Requires: argv is not empty.
ProcessOutcome run_process(const std::vector<std::string>& argv, const ProcessLimits& limits, std::error_code& error);

// The words that "wsl.exe -d <distro> -- words..." runs inside the distribution; here, natively.
// Any other command line is returned as it is.
std::vector<std::string> wsl_native_words(const std::vector<std::string>& argv);

}  // namespace vortan::platform
