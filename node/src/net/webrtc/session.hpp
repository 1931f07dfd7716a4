// One signalling session: a WebSocket to the signalling server of one relay, on which the provider
// proves its node key (challenge, signed hello, ready), then admits callers' offers as calls, routes
// their candidates to them and carries the calls' messages out; and the loop that runs one session
// after another with back-off until its token fires. A session is one task; the call table and the
// loop's state belong to it alone. Safe to start from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "net/relays.hpp"
#include "net/webrtc/shared.hpp"

namespace vortan::net::webrtc::session {

// Waits of the reconnect loop.
inline constexpr runtime::Duration kFirstDelay{1'000};
inline constexpr runtime::Duration kMaxDelay{60'000};
inline constexpr runtime::Duration kReplacedWait{300'000};
// A session that lasted longer than this (in seconds) starts the back-off again from kFirstDelay.
inline constexpr std::uint64_t kLongSessionSeconds = 60;
// Pings go out this often once the session is established; a server silent for longer than
// kSilenceSeconds at a ping tick is dropped.
inline constexpr runtime::Duration kPingInterval{20'000};
inline constexpr std::uint64_t kSilenceSeconds = 60;

// How the server ended an established session: `replaced` when it closed with code 4000, which it
// uses when another process with the same node key has taken the session over.
struct SessionEnd {
  bool replaced = false;
  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

// "Signaling: {detail}." (kind Network), the error of every way a session fails.
NodeError signaling_error(std::string_view detail);

// The path and query to open for the signal URL: its own query pairs, then "role=provider".
// Throws signaling_error with the parser's text for a text that is not a ws or wss URL.
std::string provider_target(std::string_view signal);

// The signal URL as logs show it: without its user name, password, query and fragment, which may
// carry credentials.
std::string loggable_url(std::string_view signal);

// The callers' calls of one session, by (caller, call), to the sending end of each call's candidate
// queue. The hash is seeded at random per table.
struct CallKey {
  SessionId from;
  CallId call;
  friend bool operator==(const CallKey&, const CallKey&) = default;
};
struct CallKeyHash {
  std::size_t seed;
  CallKeyHash();
  std::size_t operator()(const CallKey& key) const noexcept;
};
using CallTable = std::unordered_map<CallKey, runtime::QueueSender<CandidateValue>, CallKeyHash>;

// One session: connect (15 s for connection, TLS and upgrade together), the challenge (10 s), the
// hello and its reply (10 s), then the message loop. Returns how the server ended it; throws
// signaling_error for every failure. Cancelling the caller drops the connection.
runtime::Task<SessionEnd> connect(std::string signal, std::vector<IceServer> ice_servers,
                                  std::shared_ptr<const WebRtcShared> shared);

// Handles one message of an established session without waiting: admits an offer as a new call on
// `executor` (a duplicate of a running call is ignored; an offer that the node's call admission
// refuses gets the internal error kTooManyCallsMessage), routes a candidate to its call, logs an
// error.
void on_message(ServerToProvider message, const std::vector<IceServer>& ice_servers,
                const std::shared_ptr<const WebRtcShared>& shared, const OutgoingSender& outgoing, CallTable& calls,
                const boost::asio::any_io_executor& executor);

// The message as one WebSocket text message. Throws signaling_error with the writer's text.
std::string encode_message(const ProviderToServer& message);

// One attempt of the reconnect loop.
using Attempt = std::function<runtime::Task<SessionEnd>()>;

// Runs attempts until the token fires, logging how each ended and waiting between them: the delay
// (1 s, doubled after every attempt up to 60 s, back to 1 s after an attempt that lasted more than
// 60 s), or 300 s after a replaced session; each wait plus a random extra of up to a quarter of it.
runtime::Task<void> reconnect(std::string signal, Attempt attempt, std::shared_ptr<const runtime::Clock> clock,
                              runtime::CancelToken token);

// The session of one relay: connect under the reconnect loop until the token fires.
runtime::Task<void> run(std::string signal, std::vector<IceServer> ice_servers,
                        std::shared_ptr<const WebRtcShared> shared, runtime::CancelToken token);

}  // namespace vortan::net::webrtc::session
