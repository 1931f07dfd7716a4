// The shell's lifecycle: the data directory it chooses, the boot task's report of a failed start,
// and the exit requests held back while a node stops (at most 10 s).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/start.hpp"
#include "store/db/db.hpp"
#include "base/logging.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "shell/lib.hpp"
#include "support/recording_app.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::desktop {
namespace {

using test_support::RecordingApp;
using ::testing::ElementsAre;
using webview::RunEvent;

// Sets (or, with nullopt, unsets) an environment variable for the test's duration.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may become invalid when the
    // variable is set below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again and not left empty, so later tests see
  // the same environment.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a newer value.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Polls every 10 ms of real time, for work that finishes on the runtime while a test may hold its
// virtual clock still. The last probe after the deadline catches a condition that came true during
// the final sleep.
template <class Probe>
bool eventually(Probe probe, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return probe();
}

TEST(DataDirectory, ComesFromTheVariableOrTheApplicationFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> data_dir;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  // An explicit directory is used byte for byte, with its ".." and trailing space kept. Otherwise
  // an absolute XDG_DATA_HOME wins, and a relative one such as "xdg" falls back to .local/share
  // under HOME.
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/io.vortan.node"},
      {"empty counts as unset", "", "/xdg", "/home/u", "/xdg/io.vortan.node"},
      {"a folder that does not exist is taken as it is", "relative/../nowhere ", "/xdg", "/home/u",
       "relative/../nowhere "},
      {"a relative XDG_DATA_HOME is ignored", std::nullopt, "xdg", "/home/u", "/home/u/.local/share/io.vortan.node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three guards live for one iteration, so every case starts from the process's own
    // environment and not from the case before.
    ScopedEnv data_dir("VORTAN_DATA_DIR", c.data_dir);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(choose_data_dir("io.vortan.node").string(), c.expected);
  }
}

TEST(DataDirectory, AnUnresolvableApplicationFolderFailsEvenWithTheVariableSet) {
  ScopedEnv data_dir("VORTAN_DATA_DIR", "/somewhere");
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  // The variable alone would give a usable path, so the throw shows that the application folder
  // has to resolve even when its result is not needed.
  EXPECT_THROW(choose_data_dir("io.vortan.node"), std::runtime_error);
}

class ExitHandling : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<RecordingApp>(rt_.executor());
    shell_ = std::make_shared<ipc::Shell>(sender_.subscribe(), std::make_shared<ipc::ShellEmitter>(app_), clock_);
    // The run event handler is given only the application and has to find the shell through its
    // managed state.
    app_->managed().manage(shell_);
  }

  // A node state whose task set runs on the test's runtime.
  std::shared_ptr<app::NodeState> open_node() {
    config::Config config;
    config.chain = test_support::unreachable_chain();
    config.data_dir = dir_.path();
    auto pool = rt_.block_on(db::open(dir_.path() / "node.db"));
    // The node runs on real time while the shell uses clock_, so a test that advances clock_ moves
    // the shell's stop limit and not the node.
    auto system_clock = std::make_shared<runtime::SystemClock>();
    return rt_.block_on(app::open_node_state(std::move(config), std::move(pool), std::move(system_clock)));
  }

  // One exit request; answers whether it went through.
  bool request(std::optional<int> code) {
    // Each request gets a fresh event. Without a code it stands for a close or signal from
    // outside; with one, for an exit the program asked for.
    RunEvent event;
    event.code = code;
    on_run_event(app_, event);
    return !event.prevented;
  }

  runtime::Runtime rt_{2};
  std::shared_ptr<runtime::VirtualClock> clock_ =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  ipc::NodeSlotSender sender_{ipc::NodeSlot{ipc::NodeStarting{}}};
  std::shared_ptr<RecordingApp> app_;
  std::shared_ptr<ipc::Shell> shell_;
  vortan::testing::TempDir dir_;
};

TEST_F(ExitHandling, WithoutANodeTheFirstRequestIsHeldAndTheProgramsOwnExitGoesThrough) {
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "failed start" : "still starting");
    if (failed) {
      // The first round left this flag set. Without clearing it, the first request of the second
      // round would pass straight through.
      shell_->exit_requested = false;
      sender_.send(ipc::NodeFailed{"config: broken."});
    }
    // The application keeps its recorded requests across both rounds, so the check is relative: 0
    // before the first round, 1 before the second.
    const auto before = app_->exit_requests().size();
    EXPECT_FALSE(request(std::nullopt));
    ASSERT_TRUE(eventually([&] { return app_->exit_requests().size() == before + 1; }));
    EXPECT_EQ(app_->exit_requests().back(), 0);
    // The exit the shutdown asked for goes through, and so does any later request.
    EXPECT_TRUE(request(0));
    EXPECT_TRUE(request(std::nullopt));
    // Letting the later requests through must not start another shutdown, which would record a
    // second exit.
    EXPECT_EQ(app_->exit_requests().size(), before + 1);
  }
}

TEST_F(ExitHandling, AStartedNodeIsStoppedBeforeTheExit) {
  auto node = open_node();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto watcher = [](runtime::CancelToken token, std::shared_ptr<std::atomic<bool>> flag) -> runtime::Task<void> {
    co_await token.cancelled();
    *flag = true;
  };
  // Added before the node is published, so the shutdown is sure to find this task in the node's
  // set.
  rt_.block_on(app::add_task(*node, watcher(node->cancel, ended)));
  sender_.send(ipc::NodeReady{node});

  EXPECT_FALSE(request(std::nullopt));
  ASSERT_TRUE(eventually([&] { return app_->exit_requests().size() == 1; }));
  // Checked after the exit was requested: the flag is set only once the task has seen the
  // cancellation, so the shutdown must have waited for it to finish.
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(node->cancel.is_cancelled());
  EXPECT_THAT(app_->exit_requests(), ElementsAre(0));
}

TEST_F(ExitHandling, AShutdownThatHangsIsLeftAfterTenSecondsWithAWarning) {
  logging::Capture logs;
  auto node = open_node();
  // A task that never looks at the node's token: the shutdown waits for it for ever.
  auto stuck_clock = std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  // Sleeps on a clock of its own that is never advanced. On clock_ it would also count as a
  // sleeper and upset the wait below.
  auto stuck = [](std::shared_ptr<runtime::VirtualClock> clock) -> runtime::Task<void> {
    co_await clock->sleep(std::chrono::hours(1));
  };
  rt_.block_on(app::add_task(*node, stuck(stuck_clock)));
  sender_.send(ipc::NodeReady{node});

  EXPECT_FALSE(request(std::nullopt));
  // Waits until the shutdown's limit is registered on the clock. Advancing earlier would use up
  // time before the ten seconds had begun.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  // A second close or signal while the node stops ends the program at once.
  EXPECT_TRUE(request(std::nullopt));
  EXPECT_TRUE(app_->exit_requests().empty()) << "the shutdown has not asked for its exit yet";
  clock_->advance(std::chrono::milliseconds(9'999));
  // A real pause gives an exit that comes too early the chance to show itself. At 9,999 ms nothing
  // may happen; the next millisecond completes the 10,000.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(app_->exit_requests().empty());
  clock_->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return app_->exit_requests().size() == 1; }));
  const auto warnings = logs.find("node tắt quá lâu, thoát luôn");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "vortan_desktop");
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  // The stuck task ends with the node's task set.
  shell_.reset();
  // The slot holds a share of the node too. Overwriting its value releases that share, and the
  // reset below then gives up the test's own.
  sender_.send(ipc::NodeSlot{ipc::NodeStarting{}});
  node.reset();
}

TEST(BootTask, AFailedStartIsLoggedShownAndPublished) {
  runtime::Runtime rt{2};
  logging::Capture logs;
  auto app = std::make_shared<RecordingApp>(rt.executor());
  vortan::testing::TempDir dir;
  std::filesystem::create_directories(dir.path());
  {
    // The stream is a temporary that closes at the end of the statement, so the broken file is
    // fully written before the boot task reads it.
    std::ofstream(dir.path() / "config.json") << "{ not json";
  }
  ipc::NodeSlotSender sender{ipc::NodeSlot{ipc::NodeStarting{}}};
  // Subscribed before the sender is moved into the boot task, which leaves nothing here to
  // subscribe to afterwards.
  auto receiver = sender.subscribe();
  auto emitter = std::make_shared<ipc::ShellEmitter>(app);
  rt.block_on(boot_task(dir.path(), emitter, std::move(sender), app));

  // Also marks the value as seen, so the changed() call at the end cannot report this same
  // publication again.
  const auto slot = receiver.borrow_and_update();
  ASSERT_TRUE(std::holds_alternative<ipc::NodeFailed>(slot));
  const std::string text = std::get<ipc::NodeFailed>(slot).text;
  // Only the prefix is pinned; the parser's own detail after it may vary. The message box must
  // then repeat the published text in full.
  EXPECT_THAT(text, ::testing::StartsWith("config: config.json is invalid: "));
  const auto boxes = app->message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Vortan Node");
  EXPECT_EQ(boxes[0].message, "Vortan Node could not start.\n\n" + text);
  EXPECT_EQ(boxes[0].kind, webview::MessageKind::error);
  const auto errors = logs.find("node không khởi động được");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "vortan_desktop");
  // The slot is closed: nothing else can come.
  EXPECT_FALSE(rt.block_on(receiver.changed()));
  // A start that fails at the configuration must not leave a control file behind.
  EXPECT_EQ(std::filesystem::exists(dir.path() / "control.json"), false);
}

}  // namespace
}  // namespace vortan::desktop
