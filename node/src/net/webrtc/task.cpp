/*
 * Keeps one signalling session going per wanted signal URL and winds everything down in order when
 * the token fires. run() turns each relay list into a SessionSet, plan_reconcile compares it with
 * what is running, and Sessions carries the plan out by cancelling and spawning. The planning
 * functions are pure; the map of running sessions is touched only from run()'s own coroutine,
 * while each session runs on a strand of its own.
 */
#include "net/webrtc/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <unordered_map>

#include "base/runtime/waits.hpp"
#include "net/webrtc/session.hpp"

namespace vortan::net::webrtc {

namespace asio = boost::asio;
using runtime::Task;

namespace {

struct RunningSession {
  std::vector<IceServer> ice_servers;
  runtime::CancelToken token;
};

// The unnamed tracker token lives in the coroutine's frame, so the tracker counts the session
// until it has really ended, even after reconcile has dropped it from the map.
Task<void> tracked_session(runtime::TaskTracker::Token, std::string signal, std::vector<IceServer> ice_servers,
                           std::shared_ptr<const WebRtcShared> shared, runtime::CancelToken token) {
  co_await session::run(std::move(signal), std::move(ice_servers), std::move(shared), std::move(token));
}

// The running sessions, in step with the relay list.
class Sessions {
 public:
  Sessions(asio::any_io_executor executor, std::shared_ptr<const WebRtcShared> shared)
      : executor_(std::move(executor)), shared_(std::move(shared)) {}

  void reconcile(const Relays* relays) {
    SessionSet running;
    for (const auto& [signal, session] : running_) running.emplace_back(signal, session.ice_servers);
    auto plan = plan_reconcile(running, wanted_sessions(relays));
    // Stops come before starts: a session whose ICE servers changed is in both lists, and the
    // emplace below would do nothing if its URL were still in the map.
    for (const auto& signal : plan.stop) {
      running_.at(signal).token.cancel();
      running_.erase(signal);
    }
    for (auto& [signal, ice_servers] : plan.start) {
      auto token = shared_->cancel.child();
      // The spawned session takes its copies here, before the originals are moved into the map.
      asio::co_spawn(asio::make_strand(executor_),
                     tracked_session(tracker_.token(), signal, ice_servers, shared_, token), asio::detached);
      running_.emplace(signal, RunningSession{std::move(ice_servers), std::move(token)});
    }
  }

  // Cancels nothing itself: it is called once the parent of the sessions' tokens has fired.
  Task<void> wait_all() {
    tracker_.close();
    co_await tracker_.wait();
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<const WebRtcShared> shared_;
  std::unordered_map<std::string, RunningSession> running_;
  runtime::TaskTracker tracker_;
};

}  // namespace

SessionSet wanted_sessions(const Relays* relays) {
  SessionSet wanted;
  if (!relays) return wanted;
  for (const auto& relay : relays->relays) {
    const auto found = std::find_if(wanted.begin(), wanted.end(), [&](const auto& entry) { return entry.first == relay.signal; });
    if (found == wanted.end()) {
      wanted.emplace_back(relay.signal, relay.ice_servers);
    } else {
      found->second = relay.ice_servers;
    }
  }
  return wanted;
}

ReconcilePlan plan_reconcile(const SessionSet& running, const SessionSet& wanted) {
  ReconcilePlan plan;
  const auto find = [](const SessionSet& set, const std::string& signal) {
    return std::find_if(set.begin(), set.end(), [&](const auto& entry) { return entry.first == signal; });
  };
  // With a:X and b:Y running and a:Z and c:Y wanted, stop becomes a, b and start becomes a:Z, c:Y.
  for (const auto& [signal, ice_servers] : running) {
    const auto found = find(wanted, signal);
    if (found == wanted.end() || found->second != ice_servers) plan.stop.push_back(signal);
  }
  for (const auto& entry : wanted) {
    const auto found = find(running, entry.first);
    if (found == running.end() || found->second != entry.second) plan.start.push_back(entry);
  }
  return plan;
}

Task<void> run(std::shared_ptr<const NodeKey> node_key, std::shared_ptr<ShardHandler> handler,
               runtime::WatchReceiver<std::shared_ptr<const Relays>> relays, runtime::CancelToken token,
               std::shared_ptr<const runtime::Clock> clock, CallDriver run_call) {
  auto shared = std::make_shared<const WebRtcShared>(WebRtcShared{std::move(handler), {}, {}, token,
                                                                  node_secret_key(*node_key), std::move(clock),
                                                                  std::move(run_call)});
  // The shared state now holds the secret key it needs, so this task gives up its own reference.
  node_key.reset();
  Sessions sessions(co_await asio::this_coro::executor, shared);
  sessions.reconcile(relays.borrow_and_update().get());
  while (true) {
    const auto outcome = co_await runtime::wait_cancel_or_watch(token, relays);
    if (outcome == runtime::WatchOutcome::Cancelled) break;
    // No further list can come, but the sessions already running go on until the token fires.
    if (outcome == runtime::WatchOutcome::PublisherGone) {
      co_await token.cancelled();
      break;
    }
    sessions.reconcile(relays.borrow_and_update().get());
  }
  // Each tracker is closed only after the stage before it has ended, so that a session still
  // winding down can register a call, and a call its data-channel tasks.
  co_await sessions.wait_all();
  shared->calls.close();
  co_await shared->calls.wait();
  shared->serving.close();
  co_await shared->serving.wait();
}

}  // namespace vortan::net::webrtc
