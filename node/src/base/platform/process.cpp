/*
 * Runs a child process to its end while collecting the tail of its standard error. After the
 * spawn, one loop checks the give-up flag and the deadline, drains the pipe and polls for the
 * exit, in that order on each turn. Either limit kills the child's process group and returns at
 * once; a normal exit leads to a last drain of the pipe before the exit code is read.
 */
#include "base/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vortan::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes the descriptor when it goes out of scope.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

void keep_tail(std::string& tail, const char* bytes, std::size_t count, std::size_t keep) {
  tail.append(bytes, count);
  // With 4000 bytes held, 200 new and `keep` 4096, the oldest 104 are dropped.
  if (tail.size() > keep) tail.erase(0, tail.size() - keep);
}

// Waits for the pid without blocking; true once it has ended. A wait the system refuses (ECHILD
// when someone else reaped the child) ends it too, with the reason in `error` and no status.
bool reaped(pid_t pid, int& status, std::error_code& error) {
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done == 0) return false;
    if (errno != EINTR) {
      error = last_error();
      return true;
    }
  }
}

}  // namespace

ProcessOutcome run_process(const std::vector<std::string>& argv, const ProcessLimits& limits, std::error_code& error) {
  error.clear();
  ProcessOutcome outcome;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = last_error();
    return outcome;
  }
  FdCloser read_end{pipe_fds[0]};
  FdCloser write_end{pipe_fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The duplicate on 2 does not inherit close-on-exec, so it survives the exec while both original
  // pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which is what lets kill_group
  // address it as -pid.
  posix_spawnattr_setpgroup(&attributes, 0);

  // posix_spawnp takes pointers to non-const characters, so they point into a copy that must live
  // until the call returns.
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  const int started = ::posix_spawnp(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (started != 0) {
    // posix_spawnp returns its error number rather than setting errno.
    error = std::error_code(started, std::generic_category());
    return outcome;
  }
  ::close(write_end.fd);
  // With the parent's copy closed, the pipe can reach its end once the child's side closes. The -1
  // stops FdCloser from closing a number that may have been reused.
  write_end.fd = -1;

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = limits.time_limit ? std::optional(start + *limits.time_limit) : std::nullopt;
  int status = 0;
  bool ended = false;
  bool open = true;
  char buffer[4096];
  // Call it only while the child is not yet reaped: until then its pid cannot be reused. The
  // blocking wait afterwards leaves no zombie.
  const auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  while (!ended) {
    if (limits.given_up && limits.given_up->load(std::memory_order_acquire)) {
      kill_group();
      outcome.given_up = true;
      return outcome;
    }
    // Caps each wait so that the flag and the exit are checked again at least about every 100 ms.
    int wait_ms = 100;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill_group();
        outcome.timed_out = true;
        return outcome;
      }
      // With 30 ms left, the wait is 30 ms rather than 100.
      if (left.count() < wait_ms) wait_ms = static_cast<int>(left.count());
    }
    if (open) {
      pollfd watched{read_end.fd, POLLIN, 0};
      const int ready = ::poll(&watched, 1, wait_ms);
      if (ready > 0) {
        const ssize_t got = ::read(read_end.fd, buffer, sizeof buffer);
        if (got > 0) {
          keep_tail(outcome.stderr_tail, buffer, static_cast<std::size_t>(got), limits.stderr_tail_bytes);
        } else if (got == 0 || errno != EINTR) {
          // A pipe at its end is always ready to poll, so the loop sleeps from here on instead of
          // spinning.
          open = false;
        }
      }
    } else {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    }
    ended = reaped(pid, status, error);
  }
  // What the process wrote just before it ended; a descendant holding the pipe is not waited for.
  while (open) {
    pollfd watched{read_end.fd, POLLIN, 0};
    // The zero timeout takes only what is already in the pipe.
    if (::poll(&watched, 1, 0) <= 0) break;
    const ssize_t got = ::read(read_end.fd, buffer, sizeof buffer);
    if (got <= 0) break;
    keep_tail(outcome.stderr_tail, buffer, static_cast<std::size_t>(got), limits.stderr_tail_bytes);
  }
  // After a refused wait `status` may still be 0, which would read as a clean exit, so `error` is
  // checked first.
  if (!error && WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

std::vector<std::string> wsl_native_words(const std::vector<std::string>& argv) {
  // {"wsl.exe", "-d", "x", "--", "echo", "hi"} becomes {"echo", "hi"}. With nothing after the "--"
  // the result is empty, which run_process does not accept.
  if (argv.size() >= 4 && argv[0] == "wsl.exe" && argv[1] == "-d" && argv[3] == "--") {
    return {argv.begin() + 4, argv.end()};
  }
  return argv;
}

}  // namespace vortan::platform
