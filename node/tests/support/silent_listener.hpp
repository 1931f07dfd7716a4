// A TCP listener on a free port of 127.0.0.1 that never accepts: the system completes the
// handshake into its backlog and nothing ever answers. It also keeps the port taken for as long
// as it lives, for tests of a bind that must fail. Used by one test thread.
#pragma once

#include <cstdint>

namespace vortan::testing {

class SilentListener {
 public:
  // Throws std::system_error when the socket cannot be bound or listen.
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Whether a client has connected and sent its first bytes (a TLS client: its hello, so it now
  // waits for the handshake's answer). Never blocks; takes the first connection and answers nothing.
  bool heard_from_a_client();
  // Whether the client taken by heard_from_a_client has closed its end since (what it sent is
  // read and dropped). Never blocks.
  bool client_hung_up();

 private:
  int fd_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vortan::testing
