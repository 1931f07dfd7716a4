// What every part of the WebRTC side shares: the request handler that answers vortan/1 over data
// channels, the node's signing key, the stop signal, the clock, the trackers through which calls
// and data-channel tasks are counted and waited for, the call driver that a session hands each
// admitted offer to, and the admission that decides which offers become calls. One record per
// WebRTC task, immutable after creation and shared read-only; the trackers, the token and the
// admission are safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/bounded_queue.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task_tracker.hpp"
#include "net/node_key.hpp"
#include "net/relays.hpp"
#include "net/request_rate.hpp"
#include "net/server.hpp"
#include "net/webrtc/admission.hpp"
#include "net/webrtc/messages.hpp"

namespace vortan::net::webrtc {

// Messages waiting to go out on one session; more are dropped.
inline constexpr std::size_t kOutgoingQueueMessages = 4096;
// A caller's candidates waiting for its call; more are dropped.
inline constexpr std::size_t kCandidateQueueItems = 128;

inline constexpr std::string_view kTooManyCallsMessage = "This provider has too many open connections; try again later.";

// A received candidate: the member's JSON text, none for the caller's null candidate.
using CandidateValue = std::optional<std::string>;
using OutgoingSender = runtime::QueueSender<ProviderToServer>;
using CandidateReceiver = runtime::QueueReceiver<CandidateValue>;

struct WebRtcShared;

// What a session hands to the call it admitted. The call ends by dropping what it holds: the
// admission token frees its slot and the candidate receiver tells the session that it has ended.
struct CallStart {
  std::string offer_sdp;                  // exactly as received
  std::vector<IceServer> ice_servers;     // the relay's
  SessionId to;                           // the offer's `from`
  CallId call;
  std::shared_ptr<const WebRtcShared> shared;
  OutgoingSender outgoing;                // the call's only way to the signalling server
  CandidateReceiver candidates;
  runtime::TaskTracker::Token admission;  // one of `calls`
  // The call's stop signal and activity as its admission holds them; none for a call admitted
  // elsewhere, which then has its own, its stop signal the WebRTC task's.
  std::shared_ptr<CallSlot> slot = nullptr;
};

// Runs one call to its end. Its failures are its own to report; an exception that escapes is
// logged at debug level.
using CallDriver = std::function<runtime::Task<void>(CallStart)>;

struct WebRtcShared {
  std::shared_ptr<ShardHandler> handler;
  runtime::TaskTracker calls;    // calls in flight; the admission limit reads it
  runtime::TaskTracker serving;  // data-channel tasks that calls start
  runtime::CancelToken cancel;   // the WebRTC task's own token
  NodeKey key;                   // the node signing key; its public key is the node id
  std::shared_ptr<const runtime::Clock> clock;
  CallDriver run_call;
  std::shared_ptr<CallAdmission> admission = std::make_shared<CallAdmission>();
  // How fast each caller may open exchanges, by the certificate its offer names, and all callers
  // together: a data channel past it waits until the rate lets it go.
  std::shared_ptr<RequestRate> request_rate = std::make_shared<RequestRate>();
};

}  // namespace vortan::net::webrtc
