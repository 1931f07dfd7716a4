// The endpoint core's stream credit under the peers' request rate: streams opened past a peer's
// rate are refused on the packet thread, and the credit of those streams comes back only as the
// rate allows; the peers' open streams are counted so that a crowd's end gives memory back.
#include "net/quic/endpoint_core.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace vortan::net::quic {

namespace {

// The peer's name in the request rate: its proven id.
std::string_view rate_key(const Conn& conn) {
  if (!conn.peer_id) return {};
  return std::string_view(reinterpret_cast<const char*>(conn.peer_id->data()), conn.peer_id->size());
}

// A connection waits for its peer's rate at least this long between two looks, so that rounding
// never makes the timer spin.
constexpr std::chrono::milliseconds kMinCreditWait{1};

SteadyTime credit_time(RequestRate& rate, const Conn& conn, SteadyTime now) {
  return now + std::max<std::chrono::nanoseconds>(kMinCreditWait, rate.until_available(rate_key(conn), now));
}

}  // namespace

bool QuicEndpoint::Core::admit_stream(Conn& conn, SteadyTime now) {
  if (conn.prepaid_stream) {
    conn.prepaid_stream = false;
    // The next withheld stream may go as soon as the rate allows another.
    if (conn.withheld_streams > 0) schedule_credit(conn, credit_time(credit.request_rate, conn, now));
    return true;
  }
  return credit.request_rate.take(rate_key(conn), now);
}

void QuicEndpoint::Core::answer_refused(Conn& conn) {
  auto refused = std::move(conn.refused_streams);
  conn.refused_streams.clear();
  if (refused.empty() || !conn.engine || conn.ended()) return;
  for (const auto& stream : refused) {
    if (!stream->in_engine) continue;
    if (settings.rate_refusal.empty()) {
      ngtcp2_conn_shutdown_stream(conn.engine, stream->id, 0);
      continue;
    }
    ngtcp2_conn_shutdown_stream_read(conn.engine, stream->id, 0);
    stream->outgoing.emplace_back(settings.rate_refusal.begin(), settings.rate_refusal.end());
    stream->written = settings.rate_refusal.size();
    stream->fin_requested = true;
    stream->writer_gone = true;
  }
  rounds.touch(conn);
}

void QuicEndpoint::Core::give_back_stream(Conn& conn, bool refused, SteadyTime now) {
  if (!conn.engine) return;
  if (!refused && credit.request_rate.available(rate_key(conn), now)) {
    ngtcp2_conn_extend_max_streams_bidi(conn.engine, 1);
    return;
  }
  ++conn.withheld_streams;
  if (!conn.prepaid_stream) schedule_credit(conn, credit_time(credit.request_rate, conn, now));
}

void QuicEndpoint::Core::count_peer_stream(Conn& conn) {
  ++conn.peer_streams;
  peer_streams_high = std::max(peer_streams_high, ++peer_streams);
}

void QuicEndpoint::Core::uncount_peer_streams(Conn& conn, std::size_t count) {
  conn.peer_streams -= count;
  peer_streams -= count;
  if (peer_streams_high >= kTrimAfterStreams && peer_streams <= peer_streams_high / 4) {
    rounds.trim_due = true;
    peer_streams_high = peer_streams;
  }
}

void QuicEndpoint::Core::schedule_credit(Conn& conn, SteadyTime due) {
  if (closed || (conn.credit_scheduled && *conn.credit_scheduled <= due)) return;
  conn.credit_scheduled = due;
  const bool earliest = credit.due.empty() || due < credit.due.begin()->first;
  credit.due.emplace(due, conn.shared_from_this());
  if (earliest) arm_credit_timer();
}

void QuicEndpoint::Core::arm_credit_timer() {
  if (credit.due.empty()) return;
  credit.timer.expires_at(credit.due.begin()->first);
  credit.timer.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    std::unique_lock lock(wait->mutex);
    on_credit_timer();
    rounds.finish_round(lock);
  });
}

void QuicEndpoint::Core::on_credit_timer() {
  if (closed) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Conn>> due;
  while (!credit.due.empty() && credit.due.begin()->first <= now) {
    auto conn = credit.due.begin()->second.lock();
    if (conn && conn->credit_scheduled == credit.due.begin()->first) {
      conn->credit_scheduled.reset();
      due.push_back(std::move(conn));
    }
    credit.due.erase(credit.due.begin());
  }
  for (const auto& conn : due) {
    if (!conn->engine || conn->ended() || conn->withheld_streams == 0 || conn->prepaid_stream) continue;
    if (credit.request_rate.take(rate_key(*conn), now)) {
      // The request is taken now, for the stream the credit is used for: the peer's other
      // connections cannot take it meanwhile and have that stream refused.
      conn->prepaid_stream = true;
      --conn->withheld_streams;
      ngtcp2_conn_extend_max_streams_bidi(conn->engine, 1);
      rounds.touch(*conn);
      continue;
    }
    schedule_credit(*conn, credit_time(credit.request_rate, *conn, now));
  }
  arm_credit_timer();
}

}  // namespace vortan::net::quic
