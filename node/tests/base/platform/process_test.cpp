// Child processes through run_process: the exit code of a real program, and a wait that the system
// refuses (the child reaped by someone else) reported as a failure, never as a clean exit.
#include "base/platform/process.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace vortan::platform {
namespace {

TEST(RunProcess, ReportsTheProgramsExitCode) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"success", {"sh", "-c", "exit 0"}, 0},
      {"failure", {"sh", "-c", "exit 3"}, 3},
  };
  for (const auto& c : cases) {
    std::error_code error;
    const auto outcome = run_process(c.argv, {}, error);
    EXPECT_FALSE(error) << c.name;
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name;
  }
}

// With SIGCHLD ignored the system reaps children itself and waitpid fails with ECHILD: the exit
// code is then unknown, and a prover that failed must not pass for one that succeeded.
TEST(RunProcess, AChildThatCannotBeWaitedForIsAFailure) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  std::error_code error;
  const auto outcome = run_process({"sh", "-c", "exit 3"}, {}, error);
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(error, std::error_code(ECHILD, std::generic_category()));
  EXPECT_EQ(outcome.exit_code, std::nullopt);
  EXPECT_FALSE(outcome.timed_out);
}

}  // namespace
}  // namespace vortan::platform
