// The WebRTC stack of the node: GStreamer's webrtcbin with libnice, for data channels only. Each
// peer connection is one webrtcbin in a pipeline of its own; its ICE agent opens sockets on exactly
// the given host addresses, takes the first STUN server of the list (webrtcbin has room for one) and
// every TURN server, and never resolves a caller's ".local" candidate. A connection counts as
// closed once the caller's SCTP association under its data channels has ended. Pipelines are built and
// driven on a thread of GStreamer's own, whose main context (never GLib's default one, which is
// the desktop program's GTK and WebKit) is the thread default there; every callback of GStreamer
// is posted into the runtime that opened the connection. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "net/webrtc/stack.hpp"

namespace vortan::net::webrtc {

// Data that waits in a data channel's send buffer before a send waits for it to drain.
inline constexpr std::size_t kChannelSendHighBytes = 1'048'576;
// The buffered amount below which a waiting send goes on.
inline constexpr std::size_t kChannelSendLowBytes = 262'144;
// How long a send waits for a caller that reads nothing before the exchange is given up.
inline constexpr std::chrono::seconds kChannelSendStallLimit{60};
// Received bytes that may wait for the serving of one channel. webrtcbin gives a caller no
// back-pressure on what it sends, so a caller that gets further ahead loses the channel.
inline constexpr std::size_t kChannelReceiveBytes = 8'388'608;
// What one queued message counts beyond its bytes, so that empty messages are bounded too.
inline constexpr std::size_t kQueuedMessageOverhead = 64;

// Whether a caller's candidate line names its host by a multicast DNS name (an address ending in
// ".local"), which the stack never resolves.
bool names_mdns_host(std::string_view candidate_line);

// The pipelines of this process's peer connections that GStreamer has not freed yet: a connection
// that has gone leaves none behind. For tests and the log. Safe from any thread.
std::size_t live_pipelines();

// Initialises GStreamer once. Throws NodeError (kind Network) "WebRTC: {}." when webrtcbin is missing.
std::shared_ptr<WebRtcStack> make_gst_stack();

}  // namespace vortan::net::webrtc
