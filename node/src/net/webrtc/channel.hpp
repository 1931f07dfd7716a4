// Serving one vortan/1 exchange on each data channel that a caller opens: the channel's messages
// are turned into the request's byte stream and the response back into messages, so that the
// request server of the peer transport never knows what carries it. Each channel's serving keeps
// the call's activity record, from which the call driver learns how long the call has been idle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "net/server.hpp"
#include "net/webrtc/framing.hpp"

namespace vortan::net::webrtc {

namespace framing {

// Runs the inbound pump, the request server and the outbound pump together, each on its own pipe,
// then sends the end marker once all three have succeeded. The first failure ends the other two at
// once and is thrown; no end marker goes out after it.
runtime::Task<void> serve_exchange(MessageSource& messages, const SendMessage& send,
                                   std::shared_ptr<ShardHandler> handler);

}  // namespace framing

namespace call {

// The only label served.
inline constexpr std::string_view kChannelLabel = "vortan/1";
// Bytes that wait in each direction of one exchange.
inline constexpr std::size_t kChannelPipeBytes = 262'144;
// How long a served channel waits for its peer to close it after the end marker.
inline constexpr runtime::Duration kCloseWait = std::chrono::seconds(30);

// The traffic floor of a call: its channels must carry kCallFloorBytes (either way together)
// within one kCallWindow for the call to count as busy. A call kept up with a small message now
// and then, or with channels held open and silent, stays idle.
inline constexpr runtime::Duration kCallWindow = std::chrono::seconds(10);
inline constexpr std::uint64_t kCallFloorBytes = 128 << 10;

// The channels of one call being served now, and how long the call has gone without carrying its
// traffic floor. Shared by the call driver, the call's admission and every channel of the call;
// safe from any thread.
class ChannelActivity {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit ChannelActivity(Instant now) : window_start_(now), busy_at_(now) {}

  void opened(Instant now);
  // Never below zero.
  void closed(Instant now);
  std::uint64_t open() const;
  // Payload bytes that a channel of the call carried, either way.
  void moved(Instant now, std::uint64_t bytes);
  // The time since the call last carried its floor within one window (at first, since the call
  // began), open channels or not.
  std::chrono::steady_clock::duration idle(Instant now) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t open_ = 0;
  Instant window_start_;
  std::uint64_t window_bytes_ = 0;
  Instant busy_at_;
};

// What the serving sees of one event of a data channel.
struct ChannelEvent {
  enum class Kind { Message, Closed, Other };
  Kind kind = Kind::Other;
  std::vector<std::uint8_t> bytes;  // of a message, text or binary alike
};

// A data channel of the WebRTC stack, shared by the call driver and the channel's serving.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  // None when the stack cannot tell.
  virtual std::optional<std::string> label() const = 0;
  // Completes once the channel has taken the message. Throws NodeError carrying the stack's text.
  virtual runtime::Task<void> send(std::vector<std::uint8_t> message) = 0;
  // The next event; Closed once the channel has closed, and for every wait after that.
  virtual runtime::Task<ChannelEvent> next_event() = 0;
  // The call driver's. Ignores failures.
  virtual void close() noexcept = 0;
};

// A caller that sends nothing for this long while it is read from loses its exchange, so that a
// silent caller cannot hold a channel open for ever.
inline constexpr runtime::Duration kExchangeSilenceLimit = std::chrono::seconds(60);

// The channel's received messages, ending at its close. A wait for the next one longer than
// `kExchangeSilenceLimit` on `clock` throws NodeError (kind Network). With `activity`, the bytes
// of every message are counted in it.
std::unique_ptr<framing::MessageSource> incoming_messages(std::shared_ptr<DataChannel> channel,
                                                          std::shared_ptr<const runtime::Clock> clock,
                                                          std::shared_ptr<ChannelActivity> activity = nullptr);

// Serves one exchange on a channel labelled "vortan/1" and leaves any other alone; counts itself in
// `activity` while it runs, however it ends, and the bytes of the exchange as they pass. Failures
// are logged at debug level. After the end marker it waits for the peer's close, at most 30
// seconds on `clock`.
runtime::Task<void> serve_channel(std::shared_ptr<DataChannel> channel, std::shared_ptr<ShardHandler> handler,
                                  std::shared_ptr<ChannelActivity> activity,
                                  std::shared_ptr<const runtime::Clock> clock);

}  // namespace call
}  // namespace vortan::net::webrtc
