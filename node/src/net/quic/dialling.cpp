// The endpoint core's dialling: a connect's targets started one after another as the stagger and
// the free outgoing handshake slots allow, and the dials that wait for either.
#include "net/quic/dialling.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>

#include "net/quic/endpoint_core.hpp"

namespace vortan::net::quic {

// The clock is read once, so after a start the new attempt, while in its handshake, is due a full
// stagger later: the next pass schedules that and returns. A target that cannot start sets
// start_now instead, and the loop goes straight on to the next one.
void Dialling::advance(const std::shared_ptr<Dial>& dial) {
  const auto now = std::chrono::steady_clock::now();
  while (!core.closed && !dial->over() && dial->next < dial->targets.size()) {
    const bool running = std::any_of(dial->attempts.begin(), dial->attempts.end(), [](const auto& attempt) {
      return attempt->state == Conn::State::Handshaking;
    });
    const auto due = dial->last_start + kDialStagger;
    if (running && !dial->start_now && now < due) {
      schedule_stagger(dial, due);
      return;
    }
    if (outgoing_handshakes >= core.settings.max_outgoing_handshakes) {
      // A dial may be advanced again while it waits; the flag keeps it in the queue once.
      if (!dial->waiting_for_slot) {
        dial->waiting_for_slot = true;
        slot_waiters.push_back(dial);
      }
      return;
    }
    const PathTarget& target = dial->targets[dial->next++];
    dial->start_now = false;
    dial->last_start = now;
    try {
      auto conn = core.start_client(dial->id, target);
      // Reached only if start_client did not throw, so a failed start takes no slot.
      conn->dial = dial;
      conn->holds_handshake_slot = true;
      ++outgoing_handshakes;
      dial->attempts.push_back(conn);
      core.rounds.touch(*conn);
    } catch (const NodeError& error) {
      // The target's path is gone: the next one goes at once.
      ++dial->failed;
      dial->last_failure = error.text();
      dial->start_now = true;
      core.rounds.wake_needed = true;
    }
  }
}

void Dialling::advance_later(const std::weak_ptr<Dial>& dial) {
  if (core.closed) return;
  asio::post(core.io, [this, dial] {
    std::unique_lock lock(core.wait->mutex);
    if (auto held = dial.lock()) advance(held);
    core.rounds.finish_round(lock);
  });
}

void Dialling::release_handshake_slot(Conn& conn) {
  // The flag makes a second call for the same connection harmless: the unsigned count is lowered
  // once per slot taken.
  if (!conn.holds_handshake_slot) return;
  conn.holds_handshake_slot = false;
  --outgoing_handshakes;
  if (slot_waiters.empty() || core.closed) return;
  // Posted because advance() must run on the packet thread, while this call requires only the
  // mutex.
  asio::post(core.io, [this] {
    std::unique_lock lock(core.wait->mutex);
    admit_slot_waiters();
    core.rounds.finish_round(lock);
  });
}

void Dialling::admit_slot_waiters() {
  while (!core.closed && outgoing_handshakes < core.settings.max_outgoing_handshakes && !slot_waiters.empty()) {
    auto dial = slot_waiters.front().lock();
    slot_waiters.pop_front();
    if (!dial) continue;
    // Cleared before advance(), which may have to queue the dial again.
    dial->waiting_for_slot = false;
    advance(dial);
  }
}

void Dialling::schedule_stagger(const std::shared_ptr<Dial>& dial, std::chrono::steady_clock::time_point due) {
  if (dial->scheduled == due) return;
  dial->scheduled = due;
  // Taken before the insertion, after which begin() could be the new entry itself.
  const bool earliest = stagger_due.empty() || due < stagger_due.begin()->first;
  stagger_due.emplace(due, dial);
  if (earliest) arm_stagger_timer();
}

void Dialling::arm_stagger_timer() {
  if (stagger_due.empty()) return;
  // Setting the expiry cancels the wait in progress; its handler gets an error and returns, so one
  // wait stays live.
  stagger_timer.expires_at(stagger_due.begin()->first);
  stagger_timer.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    std::unique_lock lock(core.wait->mutex);
    on_stagger_timer();
    core.rounds.finish_round(lock);
  });
}

void Dialling::on_stagger_timer() {
  if (core.closed) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Dial>> due;
  while (!stagger_due.empty() && stagger_due.begin()->first <= now) {
    if (auto dial = stagger_due.begin()->second.lock()) {
      // An entry left from an earlier schedule must not clear a newer due time.
      if (dial->scheduled == stagger_due.begin()->first) dial->scheduled.reset();
      due.push_back(std::move(dial));
    }
    stagger_due.erase(stagger_due.begin());
  }
  // Run only after the loop above, since advance() may add entries to stagger_due.
  for (const auto& dial : due) advance(dial);
  arm_stagger_timer();
}

void Dialling::abandon(Dial& dial) {
  dial.abandoned = true;
  // Entries in stagger_due may stay: over() is now true, so advance() does nothing for them.
  std::erase_if(slot_waiters, [&](const std::weak_ptr<Dial>& waiting) {
    const auto held = waiting.lock();
    return !held || held.get() == &dial;
  });
  for (auto& attempt : dial.attempts) core.close_local(*attempt, 0, "", CloseInfo::Kind::Local);
}

}  // namespace vortan::net::quic
