/*
 * Checks with a table of candidate lines that names_mdns_host looks for a .local name only where
 * the address stands.
 */
#include "net/webrtc/gst_stack.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vortan::net::webrtc {
namespace {

TEST(GstStack, TellsCandidatesNamedByMulticastDns) {
  struct Case {
    std::string line;
    bool mdns;
  };
  // The address is the fifth field between blanks. The same ending in the first field or after
  // raddr does not count, and a line that stops before the address gives false.
  for (const Case& row : std::vector<Case>{
           {"candidate:1 1 UDP 2122252543 4f3a0b7e-1c2d-4e5f-8a9b-0c1d2e3f4a5b.local 54321 typ host", true},
           {"candidate:1 1 udp 2122252543 caller.local 54321 typ host generation 0", true},
           {"candidate:1 1 udp 2122252543 192.168.1.20 54321 typ host", false},
           {"candidate:1 1 udp 2122252543 ::1 54321 typ host", false},
           // ".local" elsewhere than in the address.
           {"candidate:1 1 udp 2122252543 10.0.0.1 54321 typ srflx raddr x.local rport 9", false},
           {"candidate:x.local 1 udp 1 10.0.0.1 9 typ host", false},
           {"candidate:1 1 udp 2122252543", false},
           {"", false},
       }) {
    EXPECT_EQ(names_mdns_host(row.line), row.mdns) << row.line;
  }
}

}  // namespace
}  // namespace vortan::net::webrtc
