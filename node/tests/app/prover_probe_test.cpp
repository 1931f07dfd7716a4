/*
 * Runs small shell commands through probe_prover and checks the yes or no it gives back, its time
 * limit and how long an answer is kept. A ProbeRun carries the command line and, where a test
 * needs them, a limit or a clock; the ProverProbe holds the last answer behind a lock and is
 * shared by the calls that should see it. As an answer alone can't show whether it was kept or
 * new, CountedProgram counts the real runs in a file.
 */
#include "app/prover_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/runtime.hpp"

namespace vortan::app {
namespace {

using namespace std::chrono_literals;

// A probe program that leaves one line in a file each time it runs.
class CountedProgram {
 public:
  // Process id and counter give each instance a file of its own, also when test processes run side
  // by side. The remove clears what an earlier process with the same id may have left.
  CountedProgram() : path_(std::filesystem::temp_directory_path() / ("probe-runs-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    std::filesystem::remove(path_);
  }
  ~CountedProgram() { std::filesystem::remove(path_); }

  // The line is written before `then` runs, so a failing run is counted too. The shell exits with
  // the status of `then`, which makes "true" or "false" choose the answer.
  std::vector<std::string> argv(const std::string& then = "true") const {
    return {"sh", "-c", "echo run >> '" + path_.string() + "'; " + then};
  }

  // A file that was never written can't be read, so the count is 0.
  int runs() const {
    std::ifstream in(path_);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

 private:
  static inline std::atomic<int> next_{0};
  std::filesystem::path path_;
};

TEST(ProverProbeTest, AnswersWhetherTheProgramRan) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"exits with 0", {"true"}, true},
      {"exits with 1", {"false"}, false},
      {"cannot be started", {"/nonexistent/vortan-probe"}, false},
      {"killed by a signal", {"sh", "-c", "kill -9 $$"}, false},
      // On Linux the launcher runs the distribution's words natively.
      {"the WSL command line", prover_probe_command("Ubuntu-24.04"), true},
      {"a distribution name with spaces and quotes", prover_probe_command("my 'distro\" ; false"), true},
  };
  runtime::Runtime runtime(2);
  for (const auto& item : cases) {
    // A new probe for each case: a shared one would answer "exits with 1" with the true kept from
    // the case before.
    ProverProbe probe;
    ProbeRun run;
    run.argv = item.argv;
    EXPECT_EQ(runtime.block_on(probe_prover(probe, run)), item.answer) << item.name;
  }
}

TEST(ProverProbeTest, CommandLineKeepsTheDistributionAsOneArgument) {
  EXPECT_EQ(prover_probe_command("Debian 12; rm"),
            (std::vector<std::string>{"wsl.exe", "-d", "Debian 12; rm", "--", "true"}));
}

TEST(ProverProbeTest, HungProgramIsStoppedAtItsLimitAndAnswersFalse) {
  runtime::Runtime runtime(2);
  ProverProbe probe;
  ProbeRun run;
  run.argv = {"sleep", "30"};
  run.time_limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime.block_on(probe_prover(probe, run)));
  // 10 s leaves room for a slow machine and is still well short of the 30 s sleep, so passing
  // means the program was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  auto kept = runtime.block_on(probe.lock());
  ASSERT_TRUE(kept->has_value());
  EXPECT_FALSE((*kept)->answer);
}

TEST(ProverProbeTest, KeepsEachAnswerForSixtyWholeSeconds) {
  runtime::Runtime runtime(2);
  const CountedProgram program;
  ProverProbe probe;
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  ProbeRun run;
  run.argv = program.argv("false");
  // Captures by reference, so each later assignment to `now` moves the probe's clock without any
  // real waiting.
  run.now = [&now] { return now; };

  EXPECT_FALSE(runtime.block_on(probe_prover(probe, run)));
  EXPECT_EQ(program.runs(), 1);

  // A false answer is kept like a true one, whatever the program would answer now.
  run.argv = program.argv("true");
  struct Step {
    std::chrono::milliseconds after;
    bool answer;
    int runs;
  };
  // Times count from the first run, not from the step before. At 59,999 ms the answer is still
  // kept; at 60 s the program runs again and the 60 s start over, so 90 s finds an answer 30 s old
  // and 120 s brings the third run.
  const std::vector<Step> steps = {
      {10s, false, 1},
      {59'999ms, false, 1},
      {-5s, false, 1},  // a clock reading earlier counts as no time passed
      {60s, true, 2},
      {60s + 30s, true, 2},
      {60s + 60s, true, 3},
  };
  const auto first = now;
  for (const auto& step : steps) {
    now = first + step.after;
    EXPECT_EQ(runtime.block_on(probe_prover(probe, run)), step.answer) << step.after.count();
    EXPECT_EQ(program.runs(), step.runs) << step.after.count();
  }
}

TEST(ProverProbeTest, ConcurrentCallersRunTheProgramOnce) {
  runtime::Runtime runtime(4);
  const CountedProgram program;
  ProverProbe probe;
  ProbeRun run;
  // The sleep keeps the first run going while the other threads arrive, so they meet a probe with
  // no answer yet.
  run.argv = program.argv("sleep 0.3");
  std::vector<std::thread> callers;
  std::atomic<int> trues{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (runtime.block_on(probe_prover(probe, run))) ++trues;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(trues.load(), 4);
  EXPECT_EQ(program.runs(), 1);
}

}  // namespace
}  // namespace vortan::app
