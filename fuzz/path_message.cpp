// One DATAGRAM frame's payload read as a path message; one that reads is encoded to the same bytes.
#include <algorithm>

#include "net/quic/path_message.hpp"
#include "support.hpp"

using namespace vortan;
using namespace vortan::net::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::optional<PathMessage> message;
  {
    fuzz::AllocationBound bound(size, 8);
    message = decode_path_message(bytes);
  }
  if (!message) return 0;
  fuzz::check(message->candidates.size() <= 255, "more candidates than a count can say");
  const auto again = encode_path_message(*message);
  fuzz::check(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()), "a message encodes to other bytes");
  return 0;
}
