// Which offers become calls. Every caller is capped: by its session at the signalling server and
// by the certificate its offer names, so that one party's sessions or one party's certificate take
// a share of the calls and never all of them. When every call slot is taken, a newcomer still gets
// in if some call has been idle (below the traffic floor of its channels) for a window: the idle
// call of the largest holder gives way, the longest idle first, then the newest. A party holding
// slots with trickles therefore cannot lock out a fresh caller, and a call moving data is never
// pushed out. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/cancel.hpp"
#include "base/runtime/task_tracker.hpp"
#include "net/webrtc/channel.hpp"
#include "net/webrtc/messages.hpp"

namespace vortan::net::webrtc {

// Calls in flight per node, across all its sessions.
inline constexpr std::size_t kMaxCalls = 64;
// Calls in flight for one caller's session at a signalling server.
inline constexpr std::size_t kMaxCallsPerCaller = 8;
// Calls in flight for one caller certificate, whatever sessions its offers come through.
inline constexpr std::size_t kMaxCallsPerKey = 8;
// Evicted calls still closing; while this many are, a newcomer at the total is refused, so that
// the calls in flight never run far past kMaxCalls.
inline constexpr std::size_t kMaxClosingEvictions = 8;

// Who a call is held for: the caller's session at the signalling server, and the fingerprint of
// the certificate that its offer names (empty when the offer names none).
struct CallHolder {
  SessionId from;
  std::string key;
};

// The certificate fingerprint of an offer: the value of its first "a=fingerprint:" line, in
// lower case, without surrounding white space; empty when there is none.
std::string offer_key(std::string_view offer_sdp);

// One admitted call as the admission sees it. The call holds it for its whole life; its stop
// signal is a child of the WebRTC task's and fires when the call is evicted.
struct CallSlot {
  CallSlot(CallHolder holder, std::shared_ptr<call::ChannelActivity> activity, runtime::CancelToken cancel,
           std::chrono::steady_clock::time_point admitted_at)
      : holder(std::move(holder)), activity(std::move(activity)), cancel(std::move(cancel)), admitted_at(admitted_at) {}

  const CallHolder holder;
  const std::shared_ptr<call::ChannelActivity> activity;
  const runtime::CancelToken cancel;
  const std::chrono::steady_clock::time_point admitted_at;
  std::atomic<bool> evicted{false};
};

class CallAdmission {
 public:
  // What an admitted call holds: its place in the count of calls in flight and its slot.
  struct Ticket {
    runtime::TaskTracker::Token token;
    std::shared_ptr<CallSlot> slot;
  };

  // Admits a call for `holder`, counted in `calls`, its stop signal a child of `parent`; none when
  // the holder has its share or no slot can be freed.
  std::optional<Ticket> admit(CallHolder holder, const runtime::TaskTracker& calls, const runtime::CancelToken& parent,
                              std::chrono::steady_clock::time_point now);

  // Calls evicted so far.
  std::size_t evictions() const { return evictions_.load(); }

 private:
  std::shared_ptr<CallSlot> idlest_of_largest(const std::vector<std::shared_ptr<CallSlot>>& live,
                                              std::size_t newcomer_weight,
                                              std::chrono::steady_clock::time_point now) const;

  std::mutex mutex_;  // guards `slots_`
  std::vector<std::weak_ptr<CallSlot>> slots_;
  std::atomic<std::size_t> evictions_{0};
};

}  // namespace vortan::net::webrtc
