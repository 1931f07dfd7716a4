// The dials of the endpoint: a connect's targets started one after another, each a stagger after
// the one before unless it failed early, within the endpoint's outgoing handshake slots, and the
// dials that wait for either. The core owns one (`QuicEndpoint::Core::dialling`); guarded by the
// core's mutex, its timer's firing takes it. Private to net/quic.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>

#include "net/quic/connection.hpp"
#include "net/quic/quic.hpp"

namespace vortan::net::quic {

struct Dialling {
  Dialling(QuicEndpoint::Core& owner, boost::asio::io_context& io) : core(owner), stagger_timer(io) {}

  // Starts the dial's next attempts as far as its stagger and the free handshake slots allow.
  // Requires: mutex held, on the packet thread.
  void advance(const std::shared_ptr<Dial>& dial);
  // Runs advance() in a later turn of the packet thread. Requires: mutex held.
  void advance_later(const std::weak_ptr<Dial>& dial);
  // Gives the attempt's handshake slot back, for the next dial that waits for one. Requires: mutex held.
  void release_handshake_slot(Conn& conn);
  // The dial's connect is gone: its attempts are closed, the winner too if it was not taken.
  // Requires: mutex held, on the packet thread.
  void abandon(Dial& dial);

  QuicEndpoint::Core& core;
  // Client attempts in their handshake, the dials waiting for one of those slots in the order they
  // asked, and the dials waiting for their stagger, by when it ends.
  std::size_t outgoing_handshakes = 0;
  std::deque<std::weak_ptr<Dial>> slot_waiters;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<Dial>> stagger_due;
  boost::asio::steady_timer stagger_timer;

 private:
  void admit_slot_waiters();
  void schedule_stagger(const std::shared_ptr<Dial>& dial, std::chrono::steady_clock::time_point due);
  void arm_stagger_timer();
  void on_stagger_timer();
};

}  // namespace vortan::net::quic
