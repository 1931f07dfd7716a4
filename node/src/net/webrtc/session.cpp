/*
 * Keeps a provider's signalling session running: run wraps connect as an attempt and reconnect
 * repeats it with growing waits. An attempt opens the socket, proves the node key and enters
 * message_loop, where a reader, a writer and a ping timer race over one socket. Offers that the
 * reader admits become detached calls on strands of their own, and their messages come back
 * through a bounded queue that the writer alone drains. Reader and writer also share the time the
 * server was last heard, by which the writer judges silence.
 */
#include "net/webrtc/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <utility>

#include "base/error.hpp"
#include "base/json/reader.hpp"
#include "base/logging.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/waits.hpp"
#include "base/runtime/wake_signal.hpp"
#include "base/url.hpp"
#include "http/connect.hpp"
#include "net/webrtc/signal_socket.hpp"
#include "net/webrtc/signatures.hpp"

namespace vortan::net::webrtc::session {

namespace asio = boost::asio;
using runtime::Task;

namespace {

constexpr logging::Logger kLog("vortan_node::shared::integrations::transport::webrtc::session");

constexpr std::chrono::seconds kConnectTimeout{15};
// Granted twice in prove_node_key: once for the challenge, once more for the reply to the hello.
constexpr std::chrono::seconds kReplyTimeout{10};
constexpr std::uint16_t kReplacedCloseCode = 4000;

std::uint64_t random_u64() {
  // Two draws fill the upper and lower half of the 64-bit seed. Each thread has its own generator,
  // so no lock is needed.
  thread_local std::mt19937_64 generator{std::random_device{}() ^ (std::uint64_t{std::random_device{}()} << 32)};
  return generator();
}

url::Url parse_signal_url(std::string_view signal) {
  url::Url parsed;
  try {
    parsed = url::parse(signal);
  } catch (const url::Error& error) {
    throw signaling_error(error.what());
  }
  if ((parsed.scheme != "ws" && parsed.scheme != "wss") || parsed.host.empty()) {
    throw signaling_error("not a ws or wss URL");
  }
  return parsed;
}

std::string system_text(const boost::system::error_code& code) { return code.message(); }

bool timed_out(const boost::system::error_code& code) { return code == boost::beast::error::timeout; }

// The next text message of the handshake as a message; `timeout_detail` when the deadline passes.
Task<ServerToProvider> next_message(SignalSocket& socket, std::string_view timeout_detail) {
  while (true) {
    SignalFrame frame;
    try {
      frame = co_await socket.read();
    } catch (const boost::system::system_error& error) {
      throw signaling_error(timed_out(error.code()) ? std::string(timeout_detail) : system_text(error.code()));
    }
    if (frame.kind == SignalFrame::Kind::Closed) throw signaling_error("the server closed the session");
    // Other frames are skipped without renewing the deadline, so a stream of them cannot stretch
    // the handshake.
    if (frame.kind != SignalFrame::Kind::Text) continue;
    try {
      co_return read_server_message(frame.text);
    } catch (const json::Error& error) {
      throw signaling_error(error.what());
    }
  }
}

Task<void> send(SignalSocket& socket, const ProviderToServer& message) {
  // write_text takes only a view, so the text has to live in this coroutine's frame until the
  // write is done.
  const std::string text = encode_message(message);
  try {
    co_await socket.write_text(text);
  } catch (const boost::system::system_error& error) {
    throw signaling_error(system_text(error.code()));
  }
}

// Where a ws or wss URL connects: TLS for wss, the scheme's default port unless the URL gives one.
http::Origin signal_origin(const url::Url& where) {
  http::Origin origin;
  origin.tls = where.scheme == "wss";
  origin.host = where.host;
  origin.port = where.port.value_or(origin.tls ? 443 : 80);
  return origin;
}

Task<std::unique_ptr<http::Connection>> open_signal_connection(const http::Origin& origin,
                                                               std::chrono::steady_clock::time_point deadline) {
  std::optional<http::ConnectError> failure;
  try {
    // A TLS context per connection: a certificate store changed since the last one is read again.
    co_return co_await http::open_connection(
        origin, deadline, {.fresh_certificate_store = true, .lookup_party = platform::LookupParty::RelayList});
  } catch (const http::ConnectError& error) {
    failure = error;
  }
  // Checked first so that a cancelled connect keeps its own error and is not reported as a
  // signalling failure.
  if (failure->code() == asio::error::operation_aborted) throw boost::system::system_error(failure->code());
  if (failure->deadline_passed()) throw signaling_error("connection timed out");
  throw signaling_error(failure->code() ? system_text(failure->code()) : std::string(failure->what()));
}

// Connection, TLS and upgrade, all within kConnectTimeout.
Task<std::unique_ptr<SignalSocket>> open_socket(const std::string& signal) {
  // The URL is checked and the target built before any connection is opened, so a bad URL fails
  // without touching the network.
  const url::Url where = parse_signal_url(signal);
  const std::string target = provider_target(signal);
  const http::Origin origin = signal_origin(where);
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  auto socket = std::make_unique<SignalSocket>(co_await open_signal_connection(origin, deadline));
  // The upgrade gets only what is left of the shared deadline: if connection and TLS took 4 s, 11
  // s remain.
  socket->expires_after(deadline - std::chrono::steady_clock::now());
  try {
    co_await socket->handshake(origin.host_header(), target);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;
    throw signaling_error(timed_out(error.code()) ? "connection timed out" : system_text(error.code()));
  }
  co_return socket;
}

// The challenge, the hello and the ready notice.
Task<void> prove_node_key(SignalSocket& socket, const WebRtcShared& shared) {
  socket.expires_after(kReplyTimeout);
  const auto first = co_await next_message(socket, "no challenge");
  const auto* challenge = std::get_if<server::Challenge>(&first);
  if (!challenge) throw signaling_error("expected a challenge, got " + diagnostic_text(first));
  // The hello answers this challenge's nonce. Its write still runs under the first deadline; the
  // reply then gets a fresh one.
  co_await send(socket, hello_message(shared.key, challenge->nonce));
  socket.expires_after(kReplyTimeout);
  const auto reply = co_await next_message(socket, "no reply to hello");
  if (const auto* error = std::get_if<server::Error>(&reply)) throw signaling_error(error->message);
  if (!std::holds_alternative<server::Ready>(reply)) throw signaling_error("expected ready, got " + diagnostic_text(reply));
  // Without this the reply deadline would stay in force and cut off the established session. From
  // here on write_loop watches for silence.
  socket.expires_never();
}

// The last moment anything arrived from the server, in the clock's seconds.
struct LastSeen {
  // Written by read_loop and by the control frame callback, read by write_loop at each ping tick.
  std::atomic<std::uint64_t> at{0};
};

// Reads until the server ends the session; hands every message to on_message.
Task<SessionEnd> read_loop(SignalSocket& socket, const std::vector<IceServer>& ice_servers,
                           const std::shared_ptr<const WebRtcShared>& shared, const OutgoingSender& outgoing,
                           LastSeen& last_seen) {
  const auto executor = co_await asio::this_coro::executor;
  // Lives as long as this loop; when the loop ends, the sending ends of the calls' candidate
  // queues go with it. The calls themselves run detached and are not awaited here.
  CallTable calls;
  while (true) {
    SignalFrame frame;
    try {
      frame = co_await socket.read();
    } catch (const boost::system::system_error& error) {
      socket.close();
      if (error.code() == asio::error::operation_aborted) throw;
      throw signaling_error(system_text(error.code()));
    }
    // Set before the frame's kind is looked at, so binary messages count as a sign of life too.
    last_seen.at = shared->clock->now();
    if (frame.kind == SignalFrame::Kind::Closed) {
      socket.close();
      co_return SessionEnd{frame.close_code == kReplacedCloseCode};
    }
    if (frame.kind != SignalFrame::Kind::Text) continue;
    try {
      on_message(read_server_message(frame.text), ice_servers, shared, outgoing, calls, executor);
    } catch (const json::Error& error) {
      // An unreadable message costs only itself here, while during the handshake next_message
      // fails the session on one.
      kLog.debug("bỏ thông điệp bắt tay lạ", {{"error", error.what()}});
    }
  }
}

// The ping timer's ticks not yet handled by the writer, and what wakes it for them.
struct PingTicks {
  std::atomic<bool> due{false};
  runtime::WakeSignal signal;

  void tick() {
    // The flag is set before the wake-up, so a writer woken by the signal finds the tick. Ticks
    // that pile up during a slow write merge into one.
    due = true;
    signal.notify();
  }
};

// Sends what the calls queue and a ping at every tick; a server silent for too long is dropped.
// Its waits take nothing, so an item or a tick is never lost to the race between them.
Task<SessionEnd> write_loop(SignalSocket& socket, runtime::QueueReceiver<ProviderToServer>& outgoing,
                            PingTicks& ticks, const runtime::Clock& clock, const LastSeen& last_seen) {
  try {
    while (true) {
      // Either wake-up leads to emptying the queue first, so messages already waiting go out ahead
      // of a ping that is due.
      co_await runtime::race(outgoing.wait_ready(), ticks.signal.wait());
      while (auto message = outgoing.try_receive()) co_await send(socket, *message);
      // Reads and clears the flag in one step, so a tick that comes later is kept for the next
      // round. A wake-up for messages alone goes back to waiting.
      if (!ticks.due.exchange(false)) continue;
      // If the server was last heard at second 100, a tick handled at 160 still sends a ping and
      // one at 161 ends the session.
      if (clock.now() > last_seen.at.load() + kSilenceSeconds) throw signaling_error("the server stopped answering");
      try {
        co_await socket.ping();
      } catch (const boost::system::system_error& error) {
        throw signaling_error(system_text(error.code()));
      }
    }
  } catch (...) {
    // The connection is closed before any error goes on, whether it came from a failed write, the
    // silence check or a cancellation thrown into a wait.
    socket.close();
    throw;
  }
}

// The ping timer: a tick at once, then every kPingInterval.
Task<void> ping_ticks(PingTicks& ticks, const runtime::Clock& clock) {
  while (true) {
    ticks.tick();
    co_await clock.sleep(kPingInterval);
  }
}

// Owns the queue, the last-heard time and the tick state that the three tasks use by reference, so
// these locals must outlive the race.
Task<SessionEnd> message_loop(SignalSocket& socket, const std::vector<IceServer>& ice_servers,
                              const std::shared_ptr<const WebRtcShared>& shared) {
  auto [outgoing_sender, outgoing] = runtime::make_bounded_queue<ProviderToServer>(kOutgoingQueueMessages);
  LastSeen last_seen;
  // Must be set before the race: the first tick comes at once, and a value of 0 would make any
  // clock reading above 60 look like silence.
  last_seen.at = shared->clock->now();
  // Pongs do not come out of read() as messages, so without this callback a server that has
  // nothing to send but answers every ping would be dropped.
  socket.on_control_frame([&last_seen, clock = shared->clock] { last_seen.at = clock->now(); });
  PingTicks ticks;
  auto ended = co_await runtime::race(read_loop(socket, ice_servers, shared, outgoing_sender, last_seen),
                                      write_loop(socket, outgoing, ticks, *shared->clock, last_seen),
                                      ping_ticks(ticks, *shared->clock));
  // The callback refers to last_seen, which ends with this function while the socket lives on in
  // connect, so an empty one takes its place.
  socket.on_control_frame([] {});
  // The index tells which task finished first; a close by the server ends read_loop and gives 0,
  // whose result says whether the session was replaced.
  switch (ended.index()) {
    case 0: co_return std::get<0>(ended);
    case 1: co_return std::get<1>(ended);
    default: co_return SessionEnd{};
  }
}

// Runs the call to its end, holding what the session gave it.
Task<void> run_admitted_call(CallDriver driver, CallStart start) {
  // The task is spawned detached, which discards its outcome, so an exception escaping the driver
  // would leave no trace without this log entry.
  try {
    co_await driver(std::move(start));
  } catch (const std::exception& error) {
    kLog.debug("cuộc gọi WebRTC kết thúc vì lỗi", {{"error", error.what()}});
  }
}

void refuse_call(const OutgoingSender& outgoing, const server::Offer& offer) {
  // Only queued here, under the offer's own caller and call ids; write_loop sends it.
  outgoing.push(provider::Error{offer.from, offer.call, SignalErrorCode::Internal, std::string(kTooManyCallsMessage)});
}

void admit_offer(server::Offer offer, const std::vector<IceServer>& ice_servers,
                 const std::shared_ptr<const WebRtcShared>& shared, const OutgoingSender& outgoing, CallTable& calls,
                 const asio::any_io_executor& executor) {
  // A call that has ended has dropped its receiver, which closes the sender kept here. Sweeping
  // before the duplicate check lets the same caller and call id be admitted again after the
  // earlier call is over.
  std::erase_if(calls, [](const auto& entry) { return entry.second.is_closed(); });
  const CallKey key{offer.from, offer.call};
  // Checked before admission, so a repeated offer takes no slot and gets no answer.
  if (calls.contains(key)) return;
  auto ticket = shared->admission->admit(CallHolder{offer.from, offer_key(offer.sdp)}, shared->calls, shared->cancel,
                                         shared->clock->monotonic());
  // The offer has not been moved from yet, so its ids can still address the refusal.
  if (!ticket) return refuse_call(outgoing, offer);
  auto [candidates_sender, candidates] = runtime::make_bounded_queue<CandidateValue>(kCandidateQueueItems);
  // Entered before the call starts, so candidates that arrive early wait in the queue until the
  // call reads them.
  calls.emplace(key, std::move(candidates_sender));
  CallStart start{std::move(offer.sdp), ice_servers, offer.from, offer.call, shared, outgoing,
                  std::move(candidates), std::move(ticket->token), std::move(ticket->slot)};
  // The strand keeps one call's handlers from running at the same time, while separate calls may
  // run in parallel. The driver is copied into the task, which outlives this function.
  asio::co_spawn(asio::make_strand(executor), run_admitted_call(shared->run_call, std::move(start)), asio::detached);
}

}  // namespace

NodeError signaling_error(std::string_view detail) {
  return NodeError::network("Signaling: " + std::string(detail) + ".");
}

std::string provider_target(std::string_view signal) {
  const url::Url where = parse_signal_url(signal);
  std::string target = where.path.empty() ? "/" : where.path;
  target += "?";
  // Path "/ws" with query "a=1" gives "/ws?a=1&role=provider"; an empty path without a query gives
  // "/?role=provider". An empty query is treated as absent, which avoids a stray "&".
  if (where.query && !where.query->empty()) target += *where.query + "&";
  target += "role=provider";
  return target;
}

std::string loggable_url(std::string_view signal) {
  try {
    url::Url shown = url::parse(signal);
    shown.username.clear();
    shown.password.clear();
    shown.query.reset();
    shown.fragment.reset();
    return shown.href();
  } catch (const url::Error&) {
    // Reached only for text the parser refuses, so the cuts are made by hand. Query and fragment
    // go first, so an "@" inside them cannot mislead the search below.
    const auto cut = signal.find_first_of("?#");
    std::string_view kept = signal.substr(0, cut);
    // The last "@" is taken, so a password that contains one goes as a whole: after the scheme,
    // "u:p@q@h" leaves "h".
    if (const auto at = kept.rfind('@'); at != std::string_view::npos) {
      const auto scheme_end = kept.find("://");
      if (scheme_end != std::string_view::npos && at > scheme_end) {
        return std::string(kept.substr(0, scheme_end + 3)) + std::string(kept.substr(at + 1));
      }
    }
    return std::string(kept);
  }
}

// Drawn once per default-constructed hash and copied along with it; it must not change while a
// table holds keys, or lookups would miss them.
CallKeyHash::CallKeyHash() : seed(static_cast<std::size_t>(random_u64())) {}

std::size_t CallKeyHash::operator()(const CallKey& key) const noexcept {
  std::uint64_t hash = seed ^ 0xcbf29ce484222325ULL;
  const auto mix = [&hash](const auto& bytes) {
    // Xor followed by multiply makes the result depend on byte order, and the state carries over
    // from the caller's bytes to the call's. The product wraps modulo 2^64, which is well defined
    // for unsigned integers.
    for (const std::uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3ULL;
  };
  mix(key.from.bytes);
  mix(key.call.bytes);
  return static_cast<std::size_t>(hash);
}

std::string encode_message(const ProviderToServer& message) {
  try {
    return to_json_text(message);
  } catch (const NodeError& error) {
    throw signaling_error(error.text());
  }
}

void on_message(ServerToProvider message, const std::vector<IceServer>& ice_servers,
                const std::shared_ptr<const WebRtcShared>& shared, const OutgoingSender& outgoing, CallTable& calls,
                const asio::any_io_executor& executor) {
  if (auto* offer = std::get_if<server::Offer>(&message)) {
    admit_offer(std::move(*offer), ice_servers, shared, outgoing, calls, executor);
  } else if (auto* candidate = std::get_if<server::Candidate>(&message)) {
    const auto found = calls.find(CallKey{candidate->from, candidate->call});
    // A candidate whose call is not in the table, such as one for a refused offer, is dropped
    // without an answer. The push does not wait, so a slow call cannot hold up the reader.
    if (found != calls.end()) found->second.push(std::move(candidate->candidate));
  } else if (const auto* error = std::get_if<server::Error>(&message)) {
    // An error is only logged and ends neither the call nor the session. A challenge or ready
    // notice arriving after the handshake matches no branch and is ignored.
    kLog.debug("máy chủ bắt tay báo lỗi", {{"call", error->call ? to_hex(*error->call) : std::string()},
                                           {"code", std::string(wire_name(error->code))},
                                           {"message", error->message}});
  }
}

Task<SessionEnd> connect(std::string signal, std::vector<IceServer> ice_servers,
                         std::shared_ptr<const WebRtcShared> shared) {
  // The arguments are taken by value because message_loop and its tasks refer to them for the
  // whole session; this coroutine's frame keeps them alive.
  auto socket = co_await open_socket(signal);
  co_await prove_node_key(*socket, *shared);
  kLog.info("đã nối máy chủ bắt tay WebRTC",
            {{"url", loggable_url(signal)}, {"node", to_hex(std::span<const std::uint8_t>(shared->key.public_key()))}});
  co_return co_await message_loop(*socket, ice_servers, shared);
}

Task<void> reconnect(std::string signal, Attempt attempt, std::shared_ptr<const runtime::Clock> clock,
                     runtime::CancelToken token) {
  const std::string shown = loggable_url(signal);
  runtime::Duration delay = kFirstDelay;
  while (!token.is_cancelled()) {
    const std::uint64_t started = clock->now();
    std::optional<SessionEnd> end;
    std::string failure;
    try {
      auto outcome = co_await runtime::pass_or_cancelled(token, attempt());
      // An empty outcome means that the token fired during the attempt.
      if (!outcome) co_return;
      end = *outcome;
    } catch (const NodeError& error) {
      failure = error.text();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // A failure that coincides with cancellation is neither logged nor waited out.
    if (token.is_cancelled()) co_return;
    const std::uint64_t ended_at = clock->now();
    // The first comparison guards the unsigned subtraction: if the clock stepped back from 100 to
    // 90, the difference would wrap to a huge number and pass for a long session. Exactly 60 s
    // does not reset the delay, 61 s does.
    if (ended_at > started && ended_at - started > kLongSessionSeconds) delay = kFirstDelay;
    // Taken before the doubling below, so short attempts wait 1, 2, 4, 8, 16, 32 and then 60 s. A
    // replaced session changes only this wait; the delay doubles all the same.
    runtime::Duration wait = delay;
    if (end && end->replaced) {
      kLog.warn("một tiến trình khác cùng khoá node đã thay phiên bắt tay này", {{"url", shown}});
      wait = kReplacedWait;
    } else if (end) {
      kLog.info("máy chủ bắt tay đóng phiên, nối lại", {{"url", shown}});
    } else {
      kLog.warn("phiên bắt tay lỗi, nối lại sau", {{"url", shown}, {"error", failure}});
    }
    delay = std::min(delay * 2, kMaxDelay);
    // A wait of 1000 ms gives 0 to 250 ms extra, and the longest back-off of 60 s can reach 75 s.
    // The added 1 includes the upper bound and keeps the divisor above zero.
    const runtime::Duration jitter(static_cast<std::int64_t>(random_u64() % static_cast<std::uint64_t>(wait.count() / 4 + 1)));
    if (co_await runtime::sleep_or_cancelled(*clock, token, wait + jitter) == runtime::SleepOutcome::Cancelled) {
      co_return;
    }
  }
}

Task<void> run(std::string signal, std::vector<IceServer> ice_servers, std::shared_ptr<const WebRtcShared> shared,
               runtime::CancelToken token) {
  // Capturing by reference works because this frame stays suspended, arguments included, until
  // reconnect is done. Each attempt hands connect fresh copies, so one attempt cannot use up the
  // values for the next.
  Attempt attempt = [&signal, &ice_servers, &shared] { return connect(signal, ice_servers, shared); };
  co_await reconnect(signal, std::move(attempt), shared->clock, std::move(token));
}

}  // namespace vortan::net::webrtc::session
