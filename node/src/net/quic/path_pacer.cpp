#include "net/quic/path_pacer.hpp"

namespace vortan::net::quic {

namespace {

// A window spans at least two round trips, and never less than this: a queue that holds a burst
// and lets it through at once makes shorter ones swing.
constexpr ngtcp2_duration kMinWindow = 50 * NGTCP2_MILLISECONDS;
// Past this share of wire bytes sent again (headers and acknowledgements are a few hundredths),
// the path is dropping what the sender's pace puts on it.
constexpr double kLossyShare = 0.10;
// Above what was acknowledged: room to find out that the path carries more.
constexpr double kProbeGain = 1.1;
// Windows the sender keeps holding after the last lossy one.
constexpr int kHoldWindows = 4;

}  // namespace

void PathPacer::on_sent(std::uint64_t wire, std::uint64_t fresh) {
  wire_ += wire;
  fresh_ += fresh;
  if (holding_) budget_ -= static_cast<double>(wire);
}

void PathPacer::observe(ngtcp2_tstamp now, const ngtcp2_conn_stat& stat) {
  if (window_start_ == 0) {
    window_start_ = now;
    refilled_at_ = now;
    acked_at_start_ = acked_;
    return;
  }
  if (holding_) {
    budget_ = std::min(burst_, budget_ + rate_ * static_cast<double>(now - refilled_at_));
  }
  refilled_at_ = now;
  const ngtcp2_duration window = std::max<ngtcp2_duration>(2 * stat.smoothed_rtt, kMinWindow);
  if (now - window_start_ < window) return;
  const double carried = static_cast<double>(acked_ - acked_at_start_) / static_cast<double>(now - window_start_);
  carried_ = std::max(carried, last_carried_);
  last_carried_ = carried;
  // Only a sender of many bytes is held: an endpoint that mostly acknowledges what it receives
  // sends little it could hold back.
  const bool bulk = fresh_ >= 64 * stat.max_tx_udp_payload_size;
  const bool lossy = bulk && static_cast<double>(fresh_) < (1.0 - kLossyShare) * static_cast<double>(wire_);
  if (lossy) {
    lossy_windows_ = kHoldWindows;
  } else if (lossy_windows_ > 0) {
    --lossy_windows_;
  }
  const bool was_holding = holding_;
  holding_ = lossy_windows_ > 0 && carried_ > 0;
  if (holding_) {
    rate_ = kProbeGain * carried_;
    burst_ = static_cast<double>(std::max<std::size_t>(stat.send_quantum, 2 * stat.max_tx_udp_payload_size));
    if (!was_holding) budget_ = burst_;
  }
  window_start_ = now;
  acked_at_start_ = acked_;
  wire_ = 0;
  fresh_ = 0;
}

ngtcp2_tstamp PathPacer::next_send() const {
  if (!holds() || rate_ <= 0) return refilled_at_;
  // Until one datagram's worth has come back.
  const double wait = (1500.0 - budget_) / rate_;
  return refilled_at_ + static_cast<ngtcp2_tstamp>(wait);
}

}  // namespace vortan::net::quic
