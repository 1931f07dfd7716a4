// One datagram on the endpoint's UDP socket read as STUN; a message that reads is written back by
// the endpoint's own encoders and reads the same again.
#include "net/quic/stun.hpp"
#include "support.hpp"

using namespace vortan;
using namespace vortan::net::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::optional<StunMessage> message;
  {
    fuzz::AllocationBound bound(size, 2);
    message = parse_stun(bytes);
  }
  if (!message) return 0;
  fuzz::check(looks_like_stun(bytes), "a message reads that does not look like STUN");
  const auto again = message->kind == StunMessage::Kind::BindingRequest
                         ? stun_binding_request(message->transaction)
                         : stun_binding_success(message->transaction, *message->mapped);
  auto reread = parse_stun(again);
  fuzz::check(reread.has_value(), "a written message does not read");
  fuzz::check(reread == message, "a written message reads as another");
  return 0;
}
