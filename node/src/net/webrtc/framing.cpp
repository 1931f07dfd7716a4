/*
 * Strips the type byte from each received message on the way into one pipe, and puts one before
 * each chunk read from the other. Both pumps await every write or send before taking more, so a
 * slow receiver holds its pump back. They share no state and can run side by side.
 */
#include "net/webrtc/framing.hpp"

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vortan::net::webrtc::framing {

using runtime::Task;

namespace {

NodeError malformed_message(std::string_view reason) {
  return NodeError::network("Invalid vortan/1 data channel message: " + std::string(reason) + ".");
}

}  // namespace

ChannelMessage decode_message(std::span<const std::uint8_t> message) {
  if (message.size() > kMaxMessageBytes) throw malformed_message("larger than 16 KiB");
  if (message.empty()) throw malformed_message("empty");
  // A lone type byte passes as a data message with an empty payload.
  if (message[0] == kDataType) return DataMessage{message.subspan(1)};
  if (message[0] == kEndType) {
    if (message.size() == 1) return EndMessage{};
    throw malformed_message("the end marker carries data");
  }
  throw malformed_message("unknown type");
}

std::vector<std::uint8_t> end_marker() { return {kEndType}; }

Task<std::uint64_t> pump_inbound(MessageSource& messages, ByteWriter& pipe) {
  std::uint64_t written = 0;
  for (;;) {
    std::optional<std::vector<std::uint8_t>> message = co_await messages.next();
    if (!message) throw NodeError::network("The data channel closed before the end of the request.");
    // `decoded` points into `message`, which must therefore outlive the write below.
    const ChannelMessage decoded = decode_message(*message);
    if (std::holds_alternative<EndMessage>(decoded)) {
      // Only the marker finishes the pipe; an early close throws first, so a cut-off request is
      // not passed off as complete.
      co_await pipe.finish();
      co_return written;
    }
    const auto payload = std::get<DataMessage>(decoded).payload;
    if (!payload.empty()) co_await pipe.write_all(payload);
    written += payload.size();
  }
}

Task<std::uint64_t> pump_outbound(ByteReader& pipe, const SendMessage& send) {
  std::vector<std::uint8_t> buffer(kMaxPayloadBytes, 0);
  std::uint64_t sent = 0;
  for (;;) {
    std::size_t filled = co_await pipe.read_some(buffer);
    if (filled == 0) co_return sent;
    // Tops up without waiting: 1,000 bytes read and 500 more ready go out as one 1,501-byte
    // message, while a short chunk leaves at once.
    while (filled < buffer.size()) {
      const std::size_t more = pipe.read_ready(std::span(buffer).subspan(filled));
      if (more == 0) break;
      filled += more;
    }
    std::vector<std::uint8_t> message;
    message.reserve(filled + 1);
    message.push_back(kDataType);
    message.insert(message.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(filled));
    co_await send(std::move(message));
    sent += filled;
  }
}

}  // namespace vortan::net::webrtc::framing
