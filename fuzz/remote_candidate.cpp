// A caller's candidate line, read as the WebRTC stack reads it before handing it to the ICE agent:
// it names a multicast DNS host only when its fifth field ends in ".local".
#include <string_view>

#include "net/webrtc/gst_stack.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const bool mdns = vortan::net::webrtc::names_mdns_host(line);
  vortan::fuzz::check(!mdns || line.find(".local") != std::string_view::npos, "an mDNS host without \".local\"");
  std::size_t spaces = 0;
  for (const char c : line) spaces += c == ' ' ? 1 : 0;
  vortan::fuzz::check(!mdns || spaces >= 4, "an mDNS host in a line of fewer than five fields");
  return 0;
}
