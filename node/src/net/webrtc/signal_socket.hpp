// The WebSocket of one signalling session as the session uses it: the upgrade, whole text messages
// in and out, pings, the close code the server gave, and a hard close, over a connection that the
// HTTP layer opened (TCP for a ws URL, TLS for a wss one). Beast stays behind it, in
// signal_socket.cpp. Not thread-safe: use it from its connection's executor; one read and one write
// may run at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/task.hpp"

namespace vortan::http {
class Connection;
}

namespace vortan::net::webrtc {

// The longest message the session reads; a longer one fails the read.
inline constexpr std::size_t kMaxSignalMessageBytes = 256 * 1024;

struct SignalFrame {
  enum class Kind {
    Text,
    Other,   // a binary message
    Closed,  // a close frame, or the end of the stream (no close code then)
  };
  Kind kind = Kind::Other;
  std::string text;
  std::optional<std::uint16_t> close_code;
};

class SignalSocket {
 public:
  explicit SignalSocket(std::unique_ptr<http::Connection> connection);
  ~SignalSocket();
  SignalSocket(const SignalSocket&) = delete;
  SignalSocket& operator=(const SignalSocket&) = delete;

  // Operations in progress or begun later fail with a timeout once `limit` has passed, until
  // expires_never().
  void expires_after(std::chrono::steady_clock::duration limit);
  void expires_never();

  // The WebSocket upgrade for `target` (path and query); the response is not examined further.
  runtime::Task<void> handshake(const std::string& host_header, const std::string& target);
  // The next message. Throws boost::system::system_error for a transport failure.
  runtime::Task<SignalFrame> read();
  runtime::Task<void> write_text(std::string_view text);
  // A ping with an empty payload.
  runtime::Task<void> ping();
  // Called on the connection's executor for every ping, pong and close frame that arrives; pings
  // are answered by the socket itself.
  void on_control_frame(std::function<void()> heard);
  // Closes the TCP socket without a closing handshake, so every operation in progress ends with an
  // error. Idempotent.
  void close();

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

}  // namespace vortan::net::webrtc
