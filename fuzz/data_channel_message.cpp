// One message received on a vortan/1 data channel, decoded as the inbound pump decodes it: a
// message that decodes is a data message whose payload is the rest of it, or a bare end marker.
#include <variant>

#include "base/error.hpp"
#include "net/webrtc/framing.hpp"
#include "support.hpp"

using namespace vortan;
using namespace vortan::net::webrtc::framing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  ChannelMessage decoded;
  try {
    fuzz::AllocationBound bound(size, 2);
    decoded = decode_message(message);
  } catch (const NodeError&) {
    fuzz::check(size == 0 || size > kMaxMessageBytes || data[0] != kDataType, "a data message was refused");
    return 0;
  }
  fuzz::check(size >= 1 && size <= kMaxMessageBytes, "a message of the wrong size was accepted");
  if (const auto* payload = std::get_if<DataMessage>(&decoded)) {
    fuzz::check(data[0] == kDataType && payload->payload.data() == data + 1 && payload->payload.size() == size - 1,
                "a data payload that is not the rest of the message");
  } else {
    fuzz::check(size == 1 && data[0] == kEndType, "an end marker that is not one byte");
  }
  return 0;
}
