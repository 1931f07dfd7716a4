// The flow control of the endpoint's connections: the windows each side starts with (the engine's
// settings and transport parameters), the writers woken once the peer has credited them room, and
// the credit this side gives back as its readers take the bytes (what a writer may queue is
// `Conn::send_room`). The core owns one (`QuicEndpoint::Core::windows`); it keeps no state of its
// own, and every call requires the core's mutex held. Private to net/quic.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>

#include "net/quic/connection.hpp"
#include "net/quic/quic.hpp"
#include "net/quic/stream_state.hpp"

namespace vortan::net::quic {

struct FlowWindows {
  explicit FlowWindows(QuicEndpoint::Core& owner) : core(owner) {}

  ngtcp2_settings engine_settings() const;
  ngtcp2_transport_params engine_params() const;

  // Wakes the connection's writers that wait for room and have kCreditWakeBytes of it now, the
  // peer's credit having grown. Requires: mutex held.
  void wake_credited_writers(Conn& conn);
  // A reader took `consumed` bytes of the stream: the peer is credited them on the stream, and on
  // the connection with as much again while its window grows. Requires: mutex held, the
  // connection's engine alive.
  void give_back_credit(Conn& conn, Stream& stream, std::uint64_t consumed);

  QuicEndpoint::Core& core;
};

}  // namespace vortan::net::quic
