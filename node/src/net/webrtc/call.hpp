// The call driver: one admitted offer becomes one peer connection. The driver applies the offer,
// signs and sends the answer, trickles the provider's candidates after it, applies the caller's,
// serves every data channel the caller opens, and closes the call when the connection fails or
// the caller closes it (its data channels' association ends), is not connected 60 seconds after
// the answer, stays idle (below its traffic floor) for 300 seconds,
// is evicted to make room for another caller, or the WebRTC task stops.
// A failure before the answer reaches the caller as one signalling error.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/runtime/cancel.hpp"
#include "base/runtime/watch.hpp"
#include "net/webrtc/channel.hpp"
#include "net/webrtc/sdp.hpp"
#include "net/webrtc/shared.hpp"
#include "net/webrtc/stack.hpp"

namespace vortan::net::webrtc::call {

// How often the driver checks its time limits.
inline constexpr runtime::Duration kTickPeriod = std::chrono::seconds(5);
// How long an answered call may take to connect.
inline constexpr runtime::Duration kConnectLimit = std::chrono::seconds(60);
// How long a connected call may go without carrying its traffic floor (ChannelActivity).
inline constexpr runtime::Duration kIdleLimit = std::chrono::seconds(300);
// Data channels served at once on one call; a channel opened beyond them is closed at once, so
// that one caller cannot hold the provider's serving tasks.
inline constexpr std::size_t kMaxChannelsPerCall = 4;

// What the driver, the stack and the call's data-channel tasks share of one call. Safe from any
// thread: `buffered` is guarded by its lock, `local_ids` is set once before the local description
// exists, the state watch and `ChannelActivity` carry their own locks.
class CallHandler final : public PeerEvents, public std::enable_shared_from_this<CallHandler> {
 public:
  // `activity` is the call's as its admission sees it; `cancel` its stop signal (the WebRTC task's,
  // or a child of it that fires when the call is evicted); `caller` the name its requests are
  // bounded by (caller_name).
  CallHandler(OutgoingSender outgoing, SessionId to, CallId call, std::shared_ptr<const WebRtcShared> shared,
              boost::asio::any_io_executor executor, std::shared_ptr<ChannelActivity> activity,
              runtime::CancelToken cancel, std::string caller);

  // Buffers the provider's candidate (none: its end of candidates) until the answer has gone out,
  // then sends it at once.
  void queue_candidate(std::optional<IceCandidate> candidate);
  // Sends the answer, then everything buffered, in order.
  void send_answer(provider::Answer answer);
  // Sends an error at once, past the buffer.
  void send_error(SignalErrorCode code, std::string message);
  // The answer's media id and ICE username fragment. Requires: called once.
  void set_local_ids(SdpIds ids);

  void local_candidate(IceCandidate candidate) override;
  void gathering_complete() override;
  void state_changed(PeerState state) override;
  void data_channel(std::shared_ptr<DataChannel> channel) override;

  runtime::WatchReceiver<PeerState> watch_state() const { return conn_state_.subscribe(); }
  const std::shared_ptr<ChannelActivity>& activity() const { return activity_; }
  const runtime::CancelToken& serving_token() const { return serving_token_; }
  const runtime::CancelToken& cancel() const { return cancel_; }
  const std::shared_ptr<const WebRtcShared>& shared() const { return shared_; }
  const std::string& caller() const { return caller_; }
  // The request handler of this caller (ShardHandler::for_peer), the shared one when it keeps no
  // peers apart.
  const std::shared_ptr<ShardHandler>& requests() const { return requests_; }

 private:
  void push(ProviderToServer message) const;

  OutgoingSender outgoing_;
  SessionId to_;
  CallId call_;
  std::shared_ptr<const WebRtcShared> shared_;
  boost::asio::any_io_executor executor_;
  std::mutex buffered_mutex_;  // guards `buffered_`
  std::optional<std::vector<ProviderToServer>> buffered_ = std::vector<ProviderToServer>{};
  runtime::WatchSender<PeerState> conn_state_{PeerState::New};
  std::shared_ptr<ChannelActivity> activity_;
  runtime::CancelToken cancel_;
  runtime::CancelToken serving_token_;
  std::atomic<bool> local_ids_set_{false};
  SdpIds local_ids_;  // written once, before `local_ids_set_`
  std::atomic<std::size_t> channels_served_{0};
  const std::string caller_;
  const std::shared_ptr<ShardHandler> requests_;
};

// The name a caller's requests are bounded by, as a QUIC peer's are by its id: the certificate its
// offer names, which the DTLS handshake proves before any channel opens, and for a call admitted
// without one (or elsewhere) the call itself, so that callers are never lumped together.
std::string caller_name(const CallStart& start);

// A call's failure before its answer went out, with the code the caller is told.
struct AnswerFailure {
  NodeError error;
  SignalErrorCode code;
};

// Builds the peer connection on the usable ICE servers and the host addresses they give.
// Throws NodeError "WebRTC: {}." when the stack cannot build it.
runtime::Task<std::shared_ptr<PeerConnection>> open_peer_connection(WebRtcStack& stack,
                                                                    const std::vector<IceServer>& ice_servers,
                                                                    std::shared_ptr<CallHandler> handler);

// Applies the offer, creates, sets and signs the answer and sends it; returns the connection once
// the answer is queued. Throws AnswerFailure.
runtime::Task<std::shared_ptr<PeerConnection>> answer_offer(WebRtcStack& stack, const std::string& offer_sdp,
                                                            const std::vector<IceServer>& ice_servers,
                                                            const SessionId& to, const CallId& call,
                                                            const WebRtcShared& shared,
                                                            std::shared_ptr<CallHandler> handler);

// Adds one received candidate (its JSON text); a malformed or refused one is logged and dropped.
runtime::Task<void> add_remote_candidate(PeerConnection& connection, const std::string& candidate_json);

// Runs the call to its end on `stack`, holding the admission token all the while.
runtime::Task<void> run_call(CallStart start, std::shared_ptr<WebRtcStack> stack);

// The driver that a WebRTC task hands every admitted offer to.
CallDriver call_driver(std::shared_ptr<WebRtcStack> stack);

}  // namespace vortan::net::webrtc::call
