// The shell's command surface over a real node (a real database file, the chain out of reach): the
// node wait on a virtual clock (ready later, still starting at the limit, failed, sender gone),
// the call routine's change counter, the page's command names against the interface's list and
// the node's table, how an invocation's argument reaches the node, and the emitter's refusals.
#include "shell/ipc.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands/dispatch.hpp"
#include "base/logging.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "shell/support/recording_app.hpp"
#include "support/fixed_disks.hpp"
#include "support/paths.hpp"
#include "support/recording_sink.hpp"
#include "support/test_node.hpp"
#include "support/view_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::desktop::ipc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The code a caller gets when the wait ends without an outcome, both at the 60 s limit and when
// the slot closes early. A failed start answers INTERNAL instead.
constexpr std::string_view kStillStartingCode = "NOT_ONBOARDED";

// A node that answers get_status and the hosting switch with nothing but its database.
std::shared_ptr<app::NodeState> open_node(const std::filesystem::path& dir) {
  auto node = test_support::open_view_node(dir, test_support::unreachable_chain(),
                                           std::make_shared<runtime::SystemClock>());
  // A fixed disk list keeps list_disks independent of the machine that runs the test. The literal
  // 1 << 30 still fits an int; one more shift would overflow before the value is widened.
  node->disks = std::make_shared<test_support::FixedDisks>(std::vector<platform::Disk>{{"/", "root", 1 << 30, 0}});
  return node;
}

// On an unexpected success this records a non-fatal failure and returns an empty ApiError, so the
// calling test runs on and its own comparison of code or message fails as well.
ApiError error_of(const CallResult& result) {
  if (const auto* error = std::get_if<ApiError>(&result)) return *error;
  ADD_FAILURE() << "succeeded with " << std::get<json>(result).dump();
  return {};
}

ApiError error_of(const std::variant<std::shared_ptr<app::NodeState>, ApiError>& waited) {
  if (const auto* error = std::get_if<ApiError>(&waited)) return *error;
  ADD_FAILURE() << "the wait gave a node";
  return {};
}

// The node wait, driven by a virtual clock that jumps to the next deadline whenever nothing else
// can run: the times below are exact.
class WaitNode : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so clock and sender must stay declared above
  // shell: this constructor dereferences sender and hands the clock on.
  WaitNode() : shell(sender->subscribe(), std::make_shared<test_support::RecordingSink>(), clock) {}

  std::chrono::milliseconds elapsed() const { return clock->now_precise() - start; }

  // Runs `task` with `publish` beside it.
  template <class T>
  T run_with(runtime::Task<T> task, runtime::Task<void> publish) {
    // Both tasks come in as parameters, so the coroutine frame owns them across its suspensions.
    // Captures would stay in the closure object instead.
    auto both = [](runtime::Task<T> waited, runtime::Task<void> beside) -> runtime::Task<T> {
      // The publisher is started before the wait. Awaited in sequence, it could not run until the
      // waiting call had already timed out.
      auto job = runtime::spawn_job(co_await boost::asio::this_coro::executor, std::move(beside));
      T value = co_await std::move(waited);
      // The publisher holds references to the clock and the sender, so it is joined before the
      // result is handed back and cannot outlive them.
      co_await job.join();
      co_return value;
    };
    // The same clock drives the shell's limit and the publisher's sleep, so whichever deadline is
    // nearer fires first and no real time is spent waiting.
    return runtime::block_on(both(std::move(task), std::move(publish)), *clock);
  }
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::block_on(std::move(task), *clock);
  }

  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  const std::chrono::milliseconds start = clock->now_precise();
  // Held in an optional so that a test can destroy the sender with reset() while the shell keeps
  // its subscription: that is how a closed slot is produced.
  std::optional<NodeSlotSender> sender{std::in_place, NodeSlot(NodeStarting{})};
  Shell shell;
};

TEST_F(WaitNode, ACommandInvokedWhileTheNodeStartsRunsOnceItIsReady) {
  testing::TempDir dir;
  auto node = open_node(dir.path());
  auto publish = [](const runtime::VirtualClock& clock, NodeSlotSender& slot,
                    std::shared_ptr<app::NodeState> ready) -> runtime::Task<void> {
    // Five seconds is well inside the 60 s limit, so the call must end through the publication and
    // not through its own timeout.
    co_await clock.sleep(5s);
    slot.send(NodeReady{std::move(ready)});
  };
  const CallResult result = run_with(call(shell, "get_status", nullptr), publish(*clock, *sender, node));
  // The streamed part is evaluated only when the assertion fails, so error_of never sees a success
  // here.
  ASSERT_TRUE(std::holds_alternative<json>(result)) << error_of(result).message;
  EXPECT_TRUE(std::get<json>(result).is_object());
  // Exactly 5 s: the call resumes on the publication itself, and running get_status adds no
  // virtual time.
  EXPECT_EQ(elapsed(), 5s);

  // Once ready, the wait costs nothing.
  const auto again = run(wait_node(shell));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<app::NodeState>>(again));
  EXPECT_EQ(std::get<std::shared_ptr<app::NodeState>>(again), node);
  EXPECT_EQ(elapsed(), 5s);
}

TEST_F(WaitNode, ANodeThatStaysStartingAnswersNotOnboardedAfterSixtySecondsExactly) {
  // A change that still says starting keeps the call waiting.
  auto restate = [](const runtime::VirtualClock& clock, NodeSlotSender& slot) -> runtime::Task<void> {
    // One second before the limit. If a change restarted the wait, the call would end at 59 + 60 =
    // 119 s; the expected 60 s shows that the limit counts from the start of the call.
    co_await clock.sleep(59s);
    slot.send(NodeStarting{});
  };
  const ApiError error = error_of(run_with(call(shell, "get_status", nullptr), restate(*clock, *sender)));
  EXPECT_EQ(error.code, kStillStartingCode);
  EXPECT_EQ(error.message, "Vortan Node is still starting, try again in a moment");
  EXPECT_EQ(elapsed(), 60s);
}

TEST_F(WaitNode, AFailedStartAnswersInternalAtOnceOnEveryCall) {
  sender->send(NodeFailed{"network: Could not open the local control port: Address already in use"});
  // The unknown name gets the same INTERNAL answer as the real ones, so the node's state is
  // settled before the name is looked up in the node.
  for (const char* name : {"get_status", "create_wallet", "no_such_command"}) {
    const ApiError error = error_of(run(call(shell, name, nullptr)));
    EXPECT_EQ(error.code, "INTERNAL") << name;
    EXPECT_EQ(error.message,
              "Vortan Node could not start: network: Could not open the local control port: Address already in use");
  }
  EXPECT_EQ(elapsed(), 0s);

  // The slot keeps the failure once its sender is gone.
  sender.reset();
  // The last value must win over the closed state: a closed slot that still said starting would
  // answer NOT_ONBOARDED here.
  EXPECT_EQ(error_of(run(wait_node(shell))).code, "INTERNAL");
}

TEST_F(WaitNode, ASlotClosedWhileStartingAnswersNotOnboardedWithoutWaitingOut) {
  // Gone while a call waits: the call ends then.
  auto drop = [](const runtime::VirtualClock& clock, std::optional<NodeSlotSender>& slot) -> runtime::Task<void> {
    co_await clock.sleep(10s);
    slot.reset();
  };
  EXPECT_EQ(error_of(run_with(wait_node(shell), drop(*clock, sender))).code, kStillStartingCode);
  EXPECT_EQ(elapsed(), 10s);

  // Gone before the call: at once.
  EXPECT_EQ(error_of(run(wait_node(shell))).message, kStillStarting);
  // Still 10 s in total: the second wait found the slot already closed and did not sleep at all.
  EXPECT_EQ(elapsed(), 10s);
}

TEST_F(WaitNode, OnePublicationEndsEveryWaitingCall) {
  auto publish = [](const runtime::VirtualClock& clock, NodeSlotSender& slot) -> runtime::Task<void> {
    co_await clock.sleep(1s);
    slot.send(NodeFailed{"config: bad"});
  };
  auto three = [](Shell& waiting) -> runtime::Task<std::vector<std::string>> {
    auto executor = co_await boost::asio::this_coro::executor;
    // All three calls are spawned before the first join, so they are waiting together when the
    // failure is published. Called one after another, the second and third would find it already
    // in the slot and would prove nothing about waking several waiters.
    auto first = runtime::spawn_job(executor, call(waiting, "get_status", nullptr));
    auto second = runtime::spawn_job(executor, call(waiting, "get_kpis", nullptr));
    auto third = runtime::spawn_job(executor, call(waiting, "get_wallet", nullptr));
    std::vector<std::string> codes;
    for (auto* job : {&first, &second, &third}) {
      const CallResult result = co_await job->join();
      codes.push_back(error_of(result).code);
    }
    co_return codes;
  };
  EXPECT_EQ(run_with(three(shell), publish(*clock, *sender)), std::vector<std::string>(3, "INTERNAL"));
  // One second for all three together, not one for each.
  EXPECT_EQ(elapsed(), 1s);
}

// The call routine on a node that is up: the node's command entry with its counter rule.
class CallOnReadyNode : public ::testing::Test {
 protected:
  // The node is published in the constructor, so calls in these tests do not wait and a real clock
  // is good enough.
  CallOnReadyNode() : shell(sender.subscribe(), std::make_shared<test_support::RecordingSink>(),
                            std::make_shared<runtime::SystemClock>()) {
    sender.send(NodeReady{node});
  }

  CallResult run(std::string name, json req) { return rt.block_on(call(shell, std::move(name), std::move(req))); }
  std::uint64_t counter() const { return node->change_counter.load(); }

  runtime::Runtime rt{2};
  // Members are destroyed bottom up: shell, sender and node go before the folder that holds the
  // node's database, and the runtime goes last. Keep this order when adding members.
  testing::TempDir dir;
  std::shared_ptr<app::NodeState> node = open_node(dir.path());
  NodeSlotSender sender{NodeSlot(NodeStarting{})};
  Shell shell;
};

TEST_F(CallOnReadyNode, OnlySuccessesOutsideTheReadOnlySetCount) {
  struct Case {
    const char* name;
    json req;
    bool succeeds;
    // A running total and not a step: the cases share one node, so their order matters.
    std::uint64_t counter_after;
  };
  // The counter runs 0, 1, 1, 1, 1, 2. The two reads succeed without counting, and the refused
  // wallet creation and the malformed "off" add nothing. The last case counts although hosting was
  // already switched off, so the rule looks at success and not at whether a value changed.
  const std::vector<Case> cases = {
      {"get_status", nullptr, true, 0},
      {"set_hosting_enabled", {{"enabled", false}}, true, 1},
      {"list_disks", nullptr, true, 1},
      {"create_wallet", nullptr, false, 1},
      {"set_hosting_enabled", "off", false, 1},
      {"set_hosting_enabled", {{"enabled", false}}, true, 2},
  };
  for (const Case& c : cases) {
    const CallResult result = run(c.name, c.req);
    EXPECT_EQ(std::holds_alternative<json>(result), c.succeeds) << c.name << " " << c.req.dump();
    EXPECT_EQ(counter(), c.counter_after) << c.name << " " << c.req.dump();
  }
}

// What the page sees of one invocation.
struct PageAnswer {
  bool ok = false;
  json value;
};

class Invoke : public ::testing::Test {
 protected:
  Invoke() {
    // The handler is given only the application, so the shell has to be registered in its managed
    // state before the first invocation. No node is published yet: a test calls start_node or
    // sends a failure itself.
    app->managed().manage(std::make_shared<Shell>(sender.subscribe(), std::make_shared<ShellEmitter>(app),
                                                  std::make_shared<runtime::SystemClock>()));
  }

  struct Pending {
    std::string name;
    bool handled = false;
    std::future<PageAnswer> answer;
    webview::Invocation invocation;  // what the handler left behind
  };

  Pending invoke(std::string name, std::variant<json, std::vector<std::uint8_t>> args = json::object()) {
    // The reply can arrive after this function has returned, so the callback shares ownership of
    // the promise. A promise takes one value only; a second reply would throw.
    auto promise = std::make_shared<std::promise<PageAnswer>>();
    Pending pending;
    // Copied before the name is moved into the invocation below, so that failure messages can
    // still show it.
    pending.name = name;
    pending.answer = promise->get_future();
    pending.invocation = webview::Invocation{
        std::move(name), std::move(args),
        webview::Reply([promise](bool ok, json value) { promise->set_value({ok, std::move(value)}); })};
    pending.handled = invoke_handler(app, pending.invocation);
    return pending;
  }

  PageAnswer answer_of(Pending pending) {
    EXPECT_TRUE(pending.handled) << pending.name;
    // A real-time bound, so that a lost reply fails the test instead of hanging it. If the reply
    // were destroyed unused, the future would become ready and get() would throw a broken promise.
    if (pending.answer.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << pending.name << " never answered";
      return {};
    }
    return pending.answer.get();
  }

  void start_node() {
    node = open_node(dir.path());
    sender.send(NodeReady{node});
  }

  runtime::Runtime rt{2};
  testing::TempDir dir;
  std::shared_ptr<test_support::RecordingApp> app = std::make_shared<test_support::RecordingApp>(rt.executor());
  NodeSlotSender sender{NodeSlot(NodeStarting{})};
  // Null until start_node runs; tests that read the change counter must start the node first.
  std::shared_ptr<app::NodeState> node;
};

// Reads the command names out of the interface's TypeScript source, so the test compares against
// the list the page is really written with. An unreadable file or a missing marker gives an empty
// set, which the caller's size check turns into a failure.
std::set<std::string> interface_command_names() {
  std::ifstream in(VORTAN_SOURCE_DIR "/ui/src/lib/node/commands.ts", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  const std::size_t body = source.find("export interface Commands {");
  // The body ends at the first closing brace in column zero; indented braces inside it are passed
  // over. If the opening marker was not found, this search starts at npos and also yields npos.
  const std::size_t end = source.find("\n}", body);
  if (body == std::string::npos || end == std::string::npos) return {};
  const std::string commands = source.substr(body, end - body);
  std::set<std::string> names;
  // Matches entries indented by exactly two spaces, so deeper nested fields are not taken for
  // commands. An entry written in another layout would be missed and would show up as a wrong
  // count.
  const std::regex entry(R"(\n  (\w+): Command<)");
  for (auto it = std::sregex_iterator(commands.begin(), commands.end(), entry); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(CommandNames, ThePageMayInvokeExactlyTheInterfacesCommands) {
  const std::set<std::string> interface = interface_command_names();
  ASSERT_EQ(interface.size(), 44U) << "the interface's list could not be read";
  for (const std::string& name : interface) EXPECT_TRUE(is_command(name)) << name;

  // The node's table less the four that only the control port offers: the same 44.
  std::set<std::string> reachable;
  for (const app::commands::CommandKeys& command : app::commands::command_keys()) {
    // Checks both directions at once: a command open to the page must be accepted, and one
    // reserved for the control port must be refused.
    EXPECT_EQ(is_command(command.name), !command.control_port_only) << command.name;
    if (!command.control_port_only) reachable.insert(std::string(command.name));
  }
  EXPECT_EQ(reachable, interface);
}

TEST_F(Invoke, NamesOutsideTheFortyFourAreLeftToTheApplication) {
  // Many of these are near misses: changed case, a trailing space, a missing last letter
  // (get_kpi), a wrong last letter (get_statuz) or an extra underscore. They pin an exact
  // comparison of the whole name, not of a prefix or a length.
  for (const std::string name :
       {"GET_STATUS", "Get_Status", "get_status ", "faucet_usdg", "check_provider", "download_wait", "place_order_file",
        "", "get_kpi", "list_retrieval_challenges_", "list_retrieval_challengez", "get_statuz", "list_disk_"}) {
    Pending pending = invoke(name);
    EXPECT_FALSE(pending.handled) << '"' << name << '"';
    // A declined invocation must come back intact, since the application still has to read its
    // name and answer it.
    EXPECT_EQ(pending.invocation.command, name);
    // The promise lives on in the invocation, so a timeout means that the reply was neither used
    // nor dropped.
    EXPECT_EQ(pending.answer.wait_for(0s), std::future_status::timeout) << "the application answers, not the handler";
  }
}

TEST_F(Invoke, TheArgumentsReqReachesTheNodeUnchanged) {
  start_node();
  // What the node's command entry answers for that `req` is what the page gets.
  auto direct = [&](const std::string& name, const json& req) {
    auto sink = std::make_shared<test_support::RecordingSink>();
    // Goes straight to the node's entry, past the shell and the page's argument handling, which
    // gives the reference answer for a given req.
    const app::commands::Outcome outcome = rt.block_on(app::commands::handle(node, sink, name, req));
    if (const auto* value = std::get_if<json>(&outcome)) return PageAnswer{true, *value};
    return PageAnswer{false, json(api::error::to_json(std::get<ApiError>(outcome)))};
  };
  struct Case {
    const char* label;
    json args;
    json req;  // what the node must receive
  };
  // A brace list made up of pairs that start with a string becomes a JSON object, so {{"req", 7}}
  // is {"req": 7} and the node must receive 7. Without a req key the node gets null, even when the
  // other keys look like valid arguments.
  const std::vector<Case> cases = {
      {"no req", json::object(), nullptr},
      {"req null", {{"req", nullptr}}, nullptr},
      {"no argument object", nullptr, nullptr},
      {"a string", {{"req", "secret"}}, "secret"},
      {"a number", {{"req", 7}}, 7},
      {"an array", {{"req", json::array({1})}}, json::array({1})},
      {"other keys ignored", {{"req", {{"password", "pw"}}}, {"password", "other"}}, {{"password", "pw"}}},
      {"only other keys", {{"password", "pw"}}, nullptr},
  };
  for (const Case& c : cases) {
    const PageAnswer page = answer_of(invoke("unlock_wallet", c.args));
    // Compared with the direct answer and not with fixed text, so the test pins how the argument
    // is passed on and leaves the wording of the wallet's errors free.
    const PageAnswer expected = direct("unlock_wallet", c.req);
    EXPECT_EQ(page.ok, expected.ok) << c.label;
    EXPECT_EQ(page.value, expected.value) << c.label;
  }
  const PageAnswer status = answer_of(invoke("get_status"));
  EXPECT_TRUE(status.ok);
  EXPECT_TRUE(status.value.is_object());
}

TEST_F(Invoke, ABytesPayloadFailsWithTheShellsText) {
  start_node();
  // One name needs the node and the other is answered by the shell, yet both give the same text:
  // the payload's kind is checked before the two paths part.
  for (const std::string name : {"get_status", "pick_upload_source"}) {
    const PageAnswer page = answer_of(invoke(name, std::vector<std::uint8_t>{0x7b, 0x7d}));
    EXPECT_FALSE(page.ok);
    // The rejection is a plain string here, unlike the object with code and message that a node
    // error gives.
    EXPECT_EQ(page.value, "command " + name + " expected a value for key req but the IPC call used a bytes payload");
  }
  EXPECT_EQ(node->change_counter.load(), 0U);
}

TEST_F(Invoke, CallsWhileTheNodeStartsWaitButThePickerAnswersAtOnce) {
  testing::TempDir picked;
  ::setenv("VORTAN_TEST_PICK", picked.path().c_str(), 1);
  Pending first = invoke("set_hosting_enabled", json{{"req", {{"enabled", false}}}});
  Pending second = invoke("set_hosting_enabled", json{{"req", {{"enabled", false}}}});
  // The answer is awaited before the variable is unset, so the picker cannot run after its test
  // folder has been withdrawn.
  const PageAnswer pick = answer_of(invoke("pick_upload_source", json{{"req", {{"kind", "folder"}}}}));
  ::unsetenv("VORTAN_TEST_PICK");
  EXPECT_TRUE(pick.ok) << pick.value.dump();
  // A zero wait only polls: both hosting calls must still be pending although the picker, invoked
  // after them, has answered.
  EXPECT_EQ(first.answer.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(second.answer.wait_for(0s), std::future_status::timeout);

  start_node();
  for (Pending* pending : {&first, &second}) {
    // Pending holds a future and can only be moved, so each entry is given up to answer_of.
    const PageAnswer page = answer_of(std::move(*pending));
    EXPECT_TRUE(page.ok) << page.value.dump();
  }
  // Two waiting calls, two successes, two counts: waiting for the node neither loses nor merges
  // the increments.
  EXPECT_EQ(node->change_counter.load(), 2U);
}

TEST_F(Invoke, AFailedStartRejectsEveryCallWithTheInternalErrorObject) {
  sender.send(NodeFailed{"config: config.json is invalid: expected a value."});
  const PageAnswer page = answer_of(invoke("get_status"));
  EXPECT_FALSE(page.ok);
  EXPECT_EQ(page.value,
            json({{"code", "INTERNAL"}, {"message", "Vortan Node could not start: config: config.json is invalid: expected a value."}}));
}

TEST(ShellEmitterTest, ARefusedEventIsLoggedOnceAndDropped) {
  runtime::Runtime rt{1};
  auto app = std::make_shared<test_support::RecordingApp>(rt.executor());
  ShellEmitter emitter(app);
  // Must exist before the first emit, or the warning would be missed.
  logging::Capture capture;

  emitter.emit("node://status", {{"ok", 1}});
  emitter.emit("node://bad name!", {{"lost", true}});

  // A refused event does not end the emitter; it stays live as long as the application does.
  EXPECT_TRUE(emitter.is_live());
  ASSERT_EQ(app->events().size(), 1U);
  EXPECT_EQ(app->events()[0].first, "node://status");
  const auto warnings = capture.find("không đẩy được event ra giao diện");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  EXPECT_EQ(warnings[0].target, "vortan_desktop::ipc");
  EXPECT_EQ(warnings[0].field("event"), "node://bad name!");
  // A missing error field becomes an empty string, so the check fails instead of throwing.
  EXPECT_NE(warnings[0].field("error").value_or("").find("node://bad name!"), std::string::npos);

  // The emitter does not keep the application alive; without it there is nobody to tell.
  app.reset();
  emitter.emit("node://status", {{"ok", 2}});
  // The count is still the one warning from the refused event: emitting without an application is
  // silent.
  EXPECT_EQ(capture.find("không đẩy được event ra giao diện").size(), 1U);
}

}  // namespace
}  // namespace vortan::desktop::ipc
