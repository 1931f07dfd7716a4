/*
 * Runs real programs through Child and run_program to check how arguments reach them, how a failed
 * start is reported, and that a child dies with its starter. For the last, a forked starter
 * launches a long sleep, sends its pid back through a pipe and ends abruptly; the test process,
 * having made itself the reaper of orphans, then collects the sleeper's status.
 */
#include "test_support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

namespace vortan::testing {
namespace {

TEST(ChildTest, RunsTheArgumentVectorWithoutAShellAndFailsForAMissingProgram) {
  // A shell would expand $HOME and take the semicolon as a separator; the output shows both
  // untouched.
  const ProgramResult echoed = run_program({"echo", "two words", "$HOME;"});
  EXPECT_EQ(echoed.exit_code, 0);
  EXPECT_EQ(echoed.output, "two words $HOME;\n");

  try {
    Child missing({"/nonexistent/program"});
    FAIL() << "a missing program started";
  } catch (const std::system_error& error) {
    // ENOENT is the errno of the exec that failed in the forked child, carried back to the
    // constructor.
    EXPECT_EQ(error.code().value(), ENOENT);
  }
}

// How the process that started a child ends without a word to it: killed, or ended at once the way
// a sanitizer ends a process after its report.
enum class AbruptEnd { killed, exited };

struct AbruptEndCase {
  const char* name;
  AbruptEnd end;
};

class ChildOfADyingProcessTest : public ::testing::TestWithParam<AbruptEndCase> {
 protected:
  // This process adopts the orphans of its sub-processes, so that it can see how they end.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_P(ChildOfADyingProcessTest, EndsWithIt) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::close(report[0]);
    Child sleeper({"sleep", "600"});
    const pid_t pid = sleeper.pid();
    if (::write(report[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) ::_exit(2);
    // Neither SIGKILL nor _exit runs destructors, so ~Child cannot kill the sleeper here: only its
    // parent-death signal can.
    if (GetParam().end == AbruptEnd::killed) ::raise(SIGKILL);
    ::_exit(1);
  }
  ::close(report[1]);
  pid_t grandchild = -1;
  const ssize_t got = ::read(report[0], &grandchild, sizeof grandchild);
  ::close(report[0]);
  // An ending process hands over its children before it can be reaped, so after this wait the
  // sleeper is this process's own child and waitpid accepts its pid.
  ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof grandchild));

  int status = 0;
  pid_t ended = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ten seconds is far below the sleeper's 600, so a natural end cannot pass for a kill.
  while ((ended = ::waitpid(grandchild, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    ::kill(grandchild, SIGKILL);
    ::waitpid(grandchild, nullptr, 0);
    FAIL() << "the child outlived the process that started it";
  }
  ASSERT_EQ(ended, grandchild);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

INSTANTIATE_TEST_SUITE_P(, ChildOfADyingProcessTest,
                         ::testing::Values(AbruptEndCase{"Killed", AbruptEnd::killed},
                                           AbruptEndCase{"ExitedAtOnce", AbruptEnd::exited}),
                         [](const ::testing::TestParamInfo<AbruptEndCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace vortan::testing
