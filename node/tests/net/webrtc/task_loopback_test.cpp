/*
 * Runs the WebRTC task against two signal servers and feeds it relay lists through a watch, to see
 * which sessions it opens, keeps and closes. LingeringCalls supplies calls that outlast the
 * cancellation, so the final join shows whether the task waits for them. The steps build on one
 * another: the expected counts of server events accumulate through the test.
 */
#include "net/webrtc/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "support/peer_exchanges.hpp"
#include "support/signal_server.hpp"

namespace vortan::net::webrtc {
namespace {

using runtime::Task;
using testing::SignalServer;
using namespace std::chrono_literals;

std::shared_ptr<const Relays> list_of(const std::vector<std::pair<std::string, std::string>>& signal_and_stun) {
  auto relays = std::make_shared<Relays>();
  // The version stays 1 in the lists of this test, so a session change can come from the content
  // alone.
  relays->version = 1;
  for (const auto& [signal, stun] : signal_and_stun) {
    relays->relays.push_back(Relay{"eu", "https://relay.example/", signal, {IceServer{{stun}, std::nullopt, std::nullopt}}});
  }
  return relays;
}

// A call that lasts until the WebRTC task stops, and a little longer.
struct LingeringCalls {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};

  CallDriver driver() {
    return [this](CallStart start) { return linger(this, std::move(start)); };
  }

  static Task<void> linger(LingeringCalls* self, CallStart start) {
    ++self->started;
    co_await start.shared->cancel.cancelled();
    // Leaves a gap between the cancellation and the end of the call, in which a task that did not
    // wait would already have returned.
    co_await start.shared->clock->sleep(runtime::Duration(200));
    ++self->ended;
  }
};

TEST(WebRtcTaskLoopback, SessionsFollowTheRelayListAndShutdownWaitsForCalls) {
  runtime::Runtime runtime(2);
  SignalServer first;
  SignalServer second;
  net::RelaysWatch watch(nullptr);
  runtime::CancelToken token;
  LingeringCalls calls;
  auto task = runtime::spawn_job(runtime.executor(),
                                 run(std::make_shared<const NodeKey>(NodeKey::generate()), nullptr, watch.subscribe(), token,
                                     std::make_shared<runtime::SystemClock>(), calls.driver()));

  // No list yet: no session.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(first.events("connected").empty());

  watch.send(list_of({{first.url(), "stun:a:3478"}}));
  ASSERT_TRUE(first.wait_for_count("ready", 1));
  // The same content again keeps the connection.
  watch.send(list_of({{first.url(), "stun:a:3478"}}));
  // Nothing should happen here, so there is no event to wait for; the pause gives an unwanted
  // reconnect time to show up.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(first.events("connected").size(), 1u);
  EXPECT_TRUE(first.events("closed").empty());

  // Other ICE servers for the same URL: a new session.
  watch.send(list_of({{first.url(), "stun:b:3478"}}));
  ASSERT_TRUE(first.wait_for_count("closed", 1));
  ASSERT_TRUE(first.wait_for_count("ready", 2));

  // Two relays with one signal URL share one session; a relay gone stops its session at once.
  watch.send(list_of({{second.url(), "stun:a:3478"}, {second.url(), "stun:b:3478"}}));
  ASSERT_TRUE(first.wait_for_count("closed", 2));
  ASSERT_TRUE(second.wait_for_count("ready", 1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(second.events("connected").size(), 1u);

  second.command("offers 2");
  // Both calls must be running before the cancellation, or the wait at shutdown would have nothing
  // to show.
  ASSERT_TRUE(testing::eventually([&] { return calls.started == 2; }));
  token.cancel();
  runtime.block_on(task.join());
  // Read without polling: both calls must have ended by the time join returns.
  EXPECT_EQ(calls.ended, 2);
  ASSERT_TRUE(second.wait_for_count("closed", 1));
}

}  // namespace
}  // namespace vortan::net::webrtc
