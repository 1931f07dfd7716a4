// The connections' timers: each connection's one timer, set to its engine's expiry while it is
// open and to the end of its closing period after it closed. The core owns one
// (`QuicEndpoint::Core::timers`); the timer state is the connection's own (`Conn::timer`,
// `Conn::armed`, `Conn::timer_generation`). Guarded by the core's mutex; a timer that fires takes
// it. Private to net/quic.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <memory>

#include "net/quic/connection.hpp"
#include "net/quic/quic.hpp"

namespace vortan::net::quic {

struct ConnectionTimers {
  explicit ConnectionTimers(QuicEndpoint::Core& owner) : core(owner) {}

  // Sets the connection's timer to `when`; a timer set before no longer counts. Requires: mutex held.
  void arm_at(Conn& conn, ngtcp2_tstamp when);
  // A timer already set to fire no later than the expiry stays: firing early costs one idle round,
  // setting the timer again on every write costs more. Requires: mutex held.
  void arm_timer(Conn& conn);
  // Requires: mutex held, the connection closing.
  void arm_closing_timer(Conn& conn);
  // The timer of `generation` fired: the engine handles its expiry, or a closing connection is
  // forgotten. Takes the mutex; on the packet thread.
  void on_timer(const std::shared_ptr<Conn>& conn, std::uint64_t generation);

  QuicEndpoint::Core& core;
};

}  // namespace vortan::net::quic
