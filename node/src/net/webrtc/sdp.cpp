/*
 * Reads single attribute values out of an SDP text by walking its lines from the top, one walk per
 * value, and copies the first match out of the view.
 */
#include "net/webrtc/sdp.hpp"

namespace vortan::net::webrtc {

namespace {

std::string_view without_trailing_space(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                           line.back() == '\n' || line.back() == '\v' || line.back() == '\f')) {
    line.remove_suffix(1);
  }
  return line;
}

std::optional<std::string> first_sdp_value(std::string_view sdp, std::string_view prefix) {
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    // A last line without a newline is still read: npos makes substr take the rest, and the empty
    // view then ends the loop.
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    line = without_trailing_space(line);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
  }
  return std::nullopt;
}

}  // namespace

SdpIds sdp_mid_and_ufrag(std::string_view sdp) {
  return SdpIds{first_sdp_value(sdp, "a=mid:"), first_sdp_value(sdp, "a=ice-ufrag:")};
}

}  // namespace vortan::net::webrtc
