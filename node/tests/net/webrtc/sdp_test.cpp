/*
 * Feeds SDP texts to sdp_mid_and_ufrag and compares both results, the mid and the ICE ufrag, at
 * once. A row pins one rule of the line scan, and its name is printed when it fails.
 */
#include "net/webrtc/sdp.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vortan::net::webrtc {
namespace {

TEST(SdpIds, AreTheFirstMidAndUfragLinesWithoutTrailingSpace) {
  struct Case {
    const char* name;
    std::string sdp;
    SdpIds ids;
  };
  // An attribute with nothing after its prefix yields an empty string, while a missing one yields
  // nullopt, so a caller can tell the two apart.
  const std::vector<Case> cases = {
      {"answer", "v=0\r\na=ice-ufrag:Ab3d\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n",
       {"0", "Ab3d"}},
      {"first lines win", "a=mid:data \na=mid:other\na=ice-ufrag:u1\t\na=ice-ufrag:u2\n", {"data", "u1"}},
      {"no mid", "v=0\na=ice-ufrag:u\n", {std::nullopt, "u"}},
      {"empty values", "a=mid:\r\na=ice-ufrag:   \r\n", {"", ""}},
      {"prefix must start the line", " a=mid:0\nx=a=ice-ufrag:u\n", {std::nullopt, std::nullopt}},
      {"case matters", "A=MID:0\na=Ice-ufrag:u", {std::nullopt, std::nullopt}},
      {"last line without line feed", "v=0\na=mid:1", {"1", std::nullopt}},
      {"empty", "", {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(sdp_mid_and_ufrag(c.sdp), c.ids) << c.name;
}

}  // namespace
}  // namespace vortan::net::webrtc
