// The WebRTC task of a hosting node: one signalling session per distinct signal URL of the relay
// list, each under its own reconnect loop, kept in step with every change of the list. It ends only
// through its token, after every session, then every call, then every data-channel task has ended.
// Safe to start from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/watch.hpp"
#include "net/node_key.hpp"
#include "net/relays.hpp"
#include "net/server.hpp"
#include "net/webrtc/shared.hpp"

namespace vortan::net::webrtc {

// Signal URL → the ICE servers its session runs with.
using SessionSet = std::vector<std::pair<std::string, std::vector<IceServer>>>;

// The sessions a relay list asks for, in the order of their URLs' first appearance; a later relay
// with the same signal URL gives its ICE servers. None without a list.
SessionSet wanted_sessions(const Relays* relays);

// What a reconcile changes: the sessions to stop (URL gone or ICE servers changed) and those to
// start; a session whose URL and ICE servers are both unchanged keeps running.
struct ReconcilePlan {
  std::vector<std::string> stop;
  SessionSet start;
};
ReconcilePlan plan_reconcile(const SessionSet& running, const SessionSet& wanted);

// Runs until `token` fires. The signing key is built from `node_key`'s secret; each admitted offer
// is handed to `run_call`.
runtime::Task<void> run(std::shared_ptr<const NodeKey> node_key, std::shared_ptr<ShardHandler> handler,
                        runtime::WatchReceiver<std::shared_ptr<const Relays>> relays, runtime::CancelToken token,
                        std::shared_ptr<const runtime::Clock> clock, CallDriver run_call);

}  // namespace vortan::net::webrtc
