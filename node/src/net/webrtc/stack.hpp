// What a call needs of a WebRTC stack (peer connection, ICE, DTLS, SCTP data channels): a peer
// connection built on given ICE servers and local addresses, the offer applied, an answer created
// and set, remote candidates added, and the stack's events reported to the call. The call driver
// is written against this port alone; the GStreamer adapter (gst_stack.hpp) is the real stack and
// tests drive the driver with a scripted one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "net/webrtc/channel.hpp"
#include "net/webrtc/ice.hpp"
#include "net/webrtc/messages.hpp"

namespace vortan::net::webrtc {

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

// What a peer connection is built with. Multicast DNS is always off: no ".local" name is published
// for the provider's host candidates, and none of a caller's is resolved.
struct PeerConfig {
  std::vector<call::StackIceServer> ice_servers;
  // The only local addresses on which UDP sockets are opened (port 0: the system chooses).
  std::vector<boost::asio::ip::udp::endpoint> host_addrs;
};

// The stack's events for one peer connection. The stack calls them on the runtime that opened the
// connection, at any time after `open` has returned, concurrently with the call's own task; an
// implementation is safe from several tasks at once.
class PeerEvents {
 public:
  virtual ~PeerEvents() = default;
  // A local candidate, with the stack's own `sdpMid` and `usernameFragment`.
  virtual void local_candidate(IceCandidate candidate) = 0;
  // Gathering is complete: no local candidate follows.
  virtual void gathering_complete() = 0;
  virtual void state_changed(PeerState state) = 0;
  // A data channel that the remote side opened.
  virtual void data_channel(std::shared_ptr<call::DataChannel> channel) = 0;
};

// One peer connection. Every operation throws NodeError carrying the stack's own text on failure.
// One task uses it at a time.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // Parses the offer and sets it as the remote description.
  virtual runtime::Task<void> set_remote_offer(std::string sdp) = 0;
  // The answer's SDP text, created without options.
  virtual runtime::Task<std::string> create_answer() = 0;
  virtual runtime::Task<void> set_local_answer(std::string sdp) = 0;
  virtual runtime::Task<void> add_remote_candidate(const IceCandidate& candidate) = 0;
  // Completes once the connection and its data channels are closed.
  virtual runtime::Task<void> close() = 0;
};

class WebRtcStack {
 public:
  virtual ~WebRtcStack() = default;
  // A new peer connection reporting to `events`, with no channel or media of its own.
  virtual runtime::Task<std::shared_ptr<PeerConnection>> open(PeerConfig config,
                                                              std::shared_ptr<PeerEvents> events) = 0;
};

}  // namespace vortan::net::webrtc
