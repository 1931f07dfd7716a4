/*
 * Tests the planning and timing parts of the WebRTC task without a network. A relay list is
 * reduced to one entry per signal URL, and plan_reconcile compares that with the running sessions
 * to give the URLs to stop and the entries to start. The reconnect loop runs in virtual time with
 * play_attempt, which follows a script and logs when an attempt starts, so waits are measured as
 * differences between starts. Further tests cover the URL in the log and the request target of a
 * provider.
 */
#include "net/webrtc/task.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "net/webrtc/session.hpp"

namespace vortan::net::webrtc {
namespace {

using runtime::Duration;
using runtime::Task;
using namespace std::chrono_literals;

IceServer stun(const std::string& host) { return IceServer{{"stun:" + host + ":3478"}, std::nullopt, std::nullopt}; }

Relay relay_of(const std::string& signal, std::vector<IceServer> ice_servers) {
  return Relay{"eu", "https://relay.example/", signal, std::move(ice_servers)};
}

TEST(WebRtcTask, WantedSessionsHaveOneEntryPerSignalUrlWithTheLaterIceServers) {
  EXPECT_TRUE(wanted_sessions(nullptr).empty());
  Relays relays;
  relays.relays = {relay_of("wss://a/", {stun("one")}), relay_of("wss://b/", {}), relay_of("wss://a/", {stun("two")})};
  const SessionSet expected = {{"wss://a/", {stun("two")}}, {"wss://b/", {}}};
  EXPECT_EQ(wanted_sessions(&relays), expected);
}

TEST(WebRtcTask, ReconcileStopsAndStartsOnlyWhatChanged) {
  const IceServer with_user{{"turn:t:3478"}, "user", "secret"};
  const IceServer other_user{{"turn:t:3478"}, "user2", "secret"};
  const IceServer without_user{{"turn:t:3478"}, std::nullopt, "secret"};
  struct Case {
    const char* name;
    SessionSet running;
    SessionSet wanted;
    std::vector<std::string> stop;
    SessionSet start;
  };
  // A running session is not updated in place: a changed entry is in both `stop` and `start`. ICE
  // servers are compared in order, so swapping two of them restarts the session.
  const std::vector<Case> cases = {
      {"first list", {}, {{"wss://a/", {stun("s")}}}, {}, {{"wss://a/", {stun("s")}}}},
      {"equal list", {{"wss://a/", {stun("s")}}}, {{"wss://a/", {stun("s")}}}, {}, {}},
      {"relay removed", {{"wss://a/", {}}, {"wss://b/", {}}}, {{"wss://b/", {}}}, {"wss://a/"}, {}},
      {"relay added", {{"wss://a/", {}}}, {{"wss://a/", {}}, {"wss://b/", {}}}, {}, {{"wss://b/", {}}}},
      {"ICE server changed", {{"wss://a/", {stun("s")}}}, {{"wss://a/", {stun("t")}}}, {"wss://a/"},
       {{"wss://a/", {stun("t")}}}},
      {"ICE list longer", {{"wss://a/", {stun("s")}}}, {{"wss://a/", {stun("s"), stun("t")}}}, {"wss://a/"},
       {{"wss://a/", {stun("s"), stun("t")}}}},
      {"ICE order changed", {{"wss://a/", {stun("s"), stun("t")}}}, {{"wss://a/", {stun("t"), stun("s")}}},
       {"wss://a/"}, {{"wss://a/", {stun("t"), stun("s")}}}},
      {"user name changed", {{"wss://a/", {with_user}}}, {{"wss://a/", {other_user}}}, {"wss://a/"},
       {{"wss://a/", {other_user}}}},
      {"absent user name differs from a present one", {{"wss://a/", {with_user}}}, {{"wss://a/", {without_user}}},
       {"wss://a/"}, {{"wss://a/", {without_user}}}},
      {"list gone", {{"wss://a/", {}}}, {}, {"wss://a/"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_reconcile(c.running, c.wanted);
    EXPECT_EQ(plan.stop, c.stop);
    EXPECT_EQ(plan.start, c.start);
  }
}

// One scripted attempt of the reconnect loop: how long it lasts and how it ends.
struct ScriptedAttempt {
  std::chrono::seconds lasts{0};
  enum class End { Failure, Closed, Replaced } end = End::Failure;
};

struct AttemptLog {
  std::vector<ScriptedAttempt> script;
  std::vector<Duration> started;  // virtual time at each attempt's start
};

Task<session::SessionEnd> play_attempt(const runtime::VirtualClock& clock, AttemptLog& log,
                                       const runtime::CancelToken& token) {
  // The number of starts logged so far is the index of the step to play, so the log has to be
  // empty at first.
  const std::size_t index = log.started.size();
  log.started.push_back(clock.now_precise());
  // One start past the script: it marks the end of the last wait and cancels the token, which is
  // what makes the reconnect loop return.
  if (index == log.script.size()) {
    token.cancel();
    co_return session::SessionEnd{};
  }
  const auto& step = log.script[index];
  co_await clock.sleep(step.lasts);
  if (step.end == ScriptedAttempt::End::Failure) throw session::signaling_error("no challenge");
  co_return session::SessionEnd{step.end == ScriptedAttempt::End::Replaced};
}

TEST(WebRtcTask, ReconnectBacksOffDoublingToAMinuteWithJitterAndStartsAgainAfterALongSession) {
  using End = ScriptedAttempt::End;
  struct Step {
    ScriptedAttempt attempt;
    Duration wait;  // the wait that follows it, before its jitter
  };
  // Failure and Closed both advance the backoff: 1, 2, 4 up to 32, then 60. An attempt of 61
  // seconds resets it, so its wait is 1; one of 60 seconds does not, so the next wait is 2.
  // Replaced waits 300 but also takes a step: the value passed over is 4, and the failure that
  // follows waits 8. A replaced session of 90 seconds resets first, which uses up the 1 and leaves
  // 2 for the last row.
  const std::vector<Step> steps = {
      {{0s, End::Failure}, 1s},   {{0s, End::Failure}, 2s},    {{0s, End::Closed}, 4s},
      {{0s, End::Failure}, 8s},   {{0s, End::Failure}, 16s},   {{0s, End::Failure}, 32s},
      {{0s, End::Failure}, 60s},  {{0s, End::Failure}, 60s},   {{61s, End::Failure}, 1s},
      {{60s, End::Failure}, 2s},  {{0s, End::Replaced}, 300s}, {{0s, End::Failure}, 8s},
      {{90s, End::Replaced}, 300s}, {{0s, End::Failure}, 2s},
  };
  auto clock = std::make_shared<runtime::VirtualClock>();
  AttemptLog log;
  for (const auto& step : steps) log.script.push_back(step.attempt);
  runtime::CancelToken token;
  session::Attempt attempt = [&] { return play_attempt(*clock, log, token); };
  runtime::block_on(session::reconnect("wss://signal.example/?token=secret", attempt, clock, token), *clock);

  ASSERT_EQ(log.started.size(), steps.size() + 1);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // From one start to the next lies the attempt's own length plus the wait, so the length is
    // taken off.
    const Duration waited = log.started[i + 1] - log.started[i] - Duration(steps[i].attempt.lasts);
    EXPECT_GE(waited, steps[i].wait);
    // Jitter adds up to a quarter and subtracts nothing: a wait of 60 seconds may take 60 to 75.
    EXPECT_LE(waited, steps[i].wait + Duration(steps[i].wait.count() / 4));
  }
}

TEST(WebRtcTask, ReconnectLogsTheUrlWithoutItsQuery) {
  logging::Capture capture;
  auto clock = std::make_shared<runtime::VirtualClock>();
  AttemptLog log;
  // A failure and a replacement are logged as different messages, so one record of each is
  // expected; the third attempt ends the loop.
  log.script = {{0s, ScriptedAttempt::End::Failure}, {0s, ScriptedAttempt::End::Replaced}};
  runtime::CancelToken token;
  session::Attempt attempt = [&] { return play_attempt(*clock, log, token); };
  runtime::block_on(session::reconnect("wss://user:pw@signal.example/s?token=secret#x", attempt, clock, token), *clock);
  const auto failed = capture.find("phiên bắt tay lỗi, nối lại sau");
  ASSERT_EQ(failed.size(), 1u);
  // User name, password and fragment are gone as well as the query.
  EXPECT_EQ(failed[0].field("url"), "wss://signal.example/s");
  EXPECT_EQ(failed[0].field("error"), "Signaling: no challenge.");
  ASSERT_EQ(capture.find("một tiến trình khác cùng khoá node đã thay phiên bắt tay này").size(), 1u);
}

TEST(WebRtcTask, ProviderTargetAppendsTheRoleToTheQuery) {
  struct Case {
    std::string signal;
    std::string target;
  };
  // An empty path becomes `/`, and an empty query gets no stray `&`. Escapes such as %20 stay
  // encoded, and the fragment is dropped, as it is not part of a request.
  const std::vector<Case> cases = {
      {"wss://signal.example", "/?role=provider"},
      {"ws://127.0.0.1:9/path/", "/path/?role=provider"},
      {"wss://signal.example/s?token=a%20b&x=1", "/s?token=a%20b&x=1&role=provider"},
      {"wss://signal.example/s?#frag", "/s?role=provider"},
  };
  for (const auto& c : cases) EXPECT_EQ(session::provider_target(c.signal), c.target) << c.signal;
  for (const auto* bad : {"https://signal.example/", "not a url", "ws://"}) {
    try {
      session::provider_target(bad);
      ADD_FAILURE() << bad;
    } catch (const NodeError& error) {
      EXPECT_TRUE(error.text().starts_with("Signaling: ")) << error.text();
      EXPECT_TRUE(error.text().ends_with(".")) << error.text();
    }
  }
}

}  // namespace
}  // namespace vortan::net::webrtc
