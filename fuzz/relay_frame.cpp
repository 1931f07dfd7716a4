// One relay protocol frame; one that decodes encodes to bytes that decode the same.
#include <optional>

#include "net/relay_protocol/protocol.hpp"
#include "support.hpp"

using namespace vortan;
using namespace vortan::net::relay_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<Frame> frame;
  {
    fuzz::AllocationBound bound(size, 4);
    frame = decode(std::span<const std::uint8_t>(data, size));
  }
  if (!frame) return 0;
  const auto bytes = encode(*frame);
  fuzz::check(bytes.size() <= kMaxFrameBytes, "an encoded frame is longer than any frame may be");
  fuzz::check(decode(bytes) == frame, "an encoded frame decodes as another");
  if (frame->type == FrameType::Send || frame->type == FrameType::Receive) {
    fuzz::check(encode_datagram(frame->type, frame->id, frame->payload) == bytes, "the two encoders disagree");
  }
  return 0;
}
