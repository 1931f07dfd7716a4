// How one vortan/1 exchange rides on a data channel, whose unit is the message: each direction is
// cut into typed messages of at most 16 KiB, data messages whose payloads concatenate to the byte
// stream, and one end marker after the last. Two pumps convert between the channel's messages and
// the local pipes that the request server reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/runtime/task.hpp"
#include "net/stream.hpp"

namespace vortan::net::webrtc::framing {

inline constexpr std::uint8_t kDataType = 1;
inline constexpr std::uint8_t kEndType = 2;
// The largest message, type byte included, and so the largest payload of a data message.
inline constexpr std::size_t kMaxMessageBytes = 16'384;
inline constexpr std::size_t kMaxPayloadBytes = kMaxMessageBytes - 1;

// A data message's payload: a view of the received message after its type byte.
struct DataMessage {
  std::span<const std::uint8_t> payload;
};
struct EndMessage {};
using ChannelMessage = std::variant<DataMessage, EndMessage>;

// Decodes one received message. Throws NodeError (kind Network) "Invalid vortan/1 data channel
// message: {reason}." for a message that is too large, empty, of an unknown type or an end marker
// with a payload. The result views `message`.
ChannelMessage decode_message(std::span<const std::uint8_t> message);

// The end marker, ready to send.
std::vector<std::uint8_t> end_marker();

// The messages that a data channel receives, in order; none once the channel has closed.
class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // Throws NodeError (kind Network) when the channel fails.
  virtual runtime::Task<std::optional<std::vector<std::uint8_t>>> next() = 0;
};

// Sends one binary message on the channel, completing once the channel has taken it. Throws
// NodeError to report a failed send.
using SendMessage = std::function<runtime::Task<void>(std::vector<std::uint8_t>)>;

// Writes the payloads of the received data messages into `pipe` until the end marker, then
// finishes the pipe and returns the payload bytes written; messages after the marker are left
// unread. Throws NodeError (kind Network): a malformed message, the channel closing first ("The
// data channel closed before the end of the request."), or a failed write.
runtime::Task<std::uint64_t> pump_inbound(MessageSource& messages, ByteWriter& pipe);

// Sends what `pipe` gives as data messages, each as full as the bytes already waiting allow, one
// message in flight at a time, until the pipe ends; returns the payload bytes sent. Sends no end
// marker. Throws the first failure of a read or a send.
runtime::Task<std::uint64_t> pump_outbound(ByteReader& pipe, const SendMessage& send);

}  // namespace vortan::net::webrtc::framing
