// One relay protocol frame; one that decodes encodes to bytes that decode the same, and the
// in-place reader of datagram frames agrees with the copying one.
#include <algorithm>
#include <optional>

#include "net/relay_protocol/protocol.hpp"
#include "support.hpp"

using namespace vortan;
using namespace vortan::net::relay_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes_in(data, size);
  std::optional<Frame> frame;
  std::optional<DatagramFrame> in_place;
  {
    // Both decoders run under one bound, so the frame that decode returned still counts while
    // decode_datagram works. With the default slack, a 100-byte input may have 400 + 65,536 =
    // 65,936 bytes alive at once.
    fuzz::AllocationBound bound(size, 4);
    frame = decode(bytes_in);
    in_place = decode_datagram(bytes_in);
  }
  // The comparison runs one way: a datagram read in place needs a matching frame, while a frame
  // with no in-place reading passes on.
  if (in_place) {
    fuzz::check(frame && frame->type == in_place->type && frame->id == in_place->id &&
                    std::equal(frame->payload.begin(), frame->payload.end(), in_place->datagram.begin(),
                               in_place->datagram.end()),
                "the in-place datagram reader disagrees with the frame decoder");
    // An empty datagram may point exactly at the end of the input, hence <= there.
    fuzz::check(in_place->datagram.data() >= data && in_place->datagram.data() + in_place->datagram.size() <= data + size,
                "a datagram read in place points outside the frame");
  }
  if (!frame) return 0;
  const auto bytes = encode(*frame);
  fuzz::check(bytes.size() <= kMaxFrameBytes, "an encoded frame is longer than any frame may be");
  // The frame is known to be present here, so a refused decode, being empty, fails this check too.
  fuzz::check(decode(bytes) == frame, "an encoded frame decodes as another");
  if (frame->type == FrameType::Send || frame->type == FrameType::Receive) {
    fuzz::check(encode_datagram(frame->type, frame->id, frame->payload) == bytes, "the two encoders disagree");
  }
  return 0;
}
