// The endpoint core's connection timers: each set to its engine's expiry, or to the end of the
// closing period, and what their firing does.
#include "net/quic/timers.hpp"

#include <chrono>

#include "net/quic/endpoint_core.hpp"

namespace vortan::net::quic {

void ConnectionTimers::arm_at(Conn& conn, ngtcp2_tstamp when) {
  conn.armed = when;
  // Moving the expiry cancels the old wait, but a handler already queued still runs without an
  // error; its older number makes on_timer drop it.
  const std::uint64_t generation = ++conn.timer_generation;
  conn.timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(when)));
  conn.timer.async_wait([this, weak = std::weak_ptr<Conn>(conn.shared_from_this()),
                         generation](const boost::system::error_code& error) {
    if (error) return;
    auto target = weak.lock();
    if (!target) return;
    on_timer(target, generation);
  });
}

void ConnectionTimers::arm_timer(Conn& conn) {
  if (!conn.engine) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn.engine);
  // With a timer armed for 50 ms, an expiry of 80 ms returns here, while one of 30 ms moves the
  // timer earlier.
  if (expiry >= conn.armed) return;
  arm_at(conn, expiry);
}

// Skips arm_timer's comparison, because the closing end may be later than the armed time and must
// still replace it.
void ConnectionTimers::arm_closing_timer(Conn& conn) { arm_at(conn, conn.closing_until); }

void ConnectionTimers::on_timer(const std::shared_ptr<Conn>& conn, std::uint64_t generation) {
  {
    std::unique_lock lock(core.wait->mutex);
    if (generation != conn->timer_generation) return;
    // Cleared before the engine runs: a past time left here would make arm_timer turn away every
    // later expiry.
    conn->armed = UINT64_MAX;
    if (conn->state == Conn::State::Closing) {
      core.forget(*conn);
    } else if (conn->engine && !conn->ended()) {
      const int rv = ngtcp2_conn_handle_expiry(conn->engine, timestamp());
      if (rv != 0) {
        core.on_engine_error(*conn, rv);
      } else {
        core.sync_path(*conn);
        core.pacing.write_pending(*conn);
      }
    }
    core.rounds.finish_round(lock);
  }
}

}  // namespace vortan::net::quic
