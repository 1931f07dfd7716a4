// What a connection's path has carried lately, and the pace it holds the sender to while the path
// drops much of what it is sent. The congestion controller's own pace comes from the fastest
// deliveries it has seen, which a queue that lets bursts through and then drops the rest can make
// two and three times what the path carries; every datagram above it is sent only to be lost and
// sent again. While more than a tenth of the bytes on the wire are sent again, the sender keeps to
// a little more than the rate at which its bytes were acknowledged over the last windows, so that
// it still finds out when the path carries more. Packet thread only.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstdint>

namespace vortan::net::quic {

class PathPacer {
 public:
  // Stream bytes the peer acknowledged.
  void on_acked(std::uint64_t bytes) { acked_ += bytes; }
  // A datagram of `wire` bytes went, carrying `fresh` stream bytes sent for the first time.
  void on_sent(std::uint64_t wire, std::uint64_t fresh);
  // At the start of each write: closes the window once it is over and refills what may go.
  void observe(ngtcp2_tstamp now, const ngtcp2_conn_stat& stat);
  // Whether the sender waits until next_send().
  bool holds() const { return holding_ && budget_ <= 0; }
  ngtcp2_tstamp next_send() const;

 private:
  std::uint64_t acked_ = 0;
  std::uint64_t wire_ = 0;   // in this window
  std::uint64_t fresh_ = 0;  // in this window
  std::uint64_t acked_at_start_ = 0;
  ngtcp2_tstamp window_start_ = 0;
  ngtcp2_tstamp refilled_at_ = 0;
  double carried_ = 0;        // bytes a nanosecond, the larger of the last two windows
  double last_carried_ = 0;
  double rate_ = 0;           // what the sender keeps to while holding, bytes a nanosecond
  double budget_ = 0;         // bytes that may go now
  double burst_ = 0;          // the most budget_ holds
  int lossy_windows_ = 0;     // windows to go in which the sender keeps holding
  bool holding_ = false;
};

}  // namespace vortan::net::quic
