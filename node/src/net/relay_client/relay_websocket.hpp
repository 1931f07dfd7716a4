// One WebSocket to a relay as the connection uses it: upgrade, whole binary messages in and out, a
// deadline and a hard close, over a connection that the HTTP layer opened (TCP for an http relay,
// TLS for an https one). Beast stays behind it, in relay_websocket.cpp. Not thread-safe: use it
// from its connection's executor only; one read and one write may run at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/runtime/task.hpp"
#include "net/relay_client/websocket_target.hpp"

namespace vortan::http {
class Connection;
}

namespace vortan::net::relay_client {

class RelayWebSocket {
 public:
  // Over an open connection, not yet upgraded; operations complete on the connection's executor.
  explicit RelayWebSocket(std::unique_ptr<http::Connection> connection);
  ~RelayWebSocket();
  RelayWebSocket(const RelayWebSocket&) = delete;
  RelayWebSocket& operator=(const RelayWebSocket&) = delete;

  // Every operation in progress or begun later fails with a timeout once `limit` has passed,
  // until expires_never().
  void expires_after(std::chrono::steady_clock::duration limit);
  void expires_never();

  // The WebSocket upgrade; from then on messages are binary and an incoming one longer than
  // `max_message_bytes` fails the read.
  runtime::Task<void> handshake(const WebSocketTarget& where, std::size_t max_message_bytes);
  // The next whole message, valid until the next read.
  runtime::Task<std::span<const std::uint8_t>> read();
  // Bytes received that the next reads can take without waiting on the network (http::Connection).
  std::size_t available() const;
  runtime::Task<void> write(std::span<const std::uint8_t> message);
  // Writes the messages in order, in as few system calls as the socket takes.
  runtime::Task<void> write_all(std::span<const std::vector<std::uint8_t>> messages);
  // Closes the TCP socket without a closing handshake, so every operation in progress ends with an
  // error. Idempotent.
  void close();
  // The reason the relay gave in its close frame (empty when it gave a code alone); none while the
  // relay has not closed the connection.
  std::optional<std::string> close_reason() const;

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

}  // namespace vortan::net::relay_client
