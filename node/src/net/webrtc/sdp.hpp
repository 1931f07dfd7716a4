// What a call reads of its own answer's SDP: the media id and the ICE username fragment that the
// provider's trickled candidates carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vortan::net::webrtc {

struct SdpIds {
  std::optional<std::string> mid;
  std::optional<std::string> ufrag;

  friend bool operator==(const SdpIds&, const SdpIds&) = default;
};

// The values of the first "a=mid:" and the first "a=ice-ufrag:" line, trailing white space left
// out; none for a missing line.
SdpIds sdp_mid_and_ufrag(std::string_view sdp);

}  // namespace vortan::net::webrtc
