/*
 * Holds a loopback TCP port on which nothing is ever sent to a client. The system picks the port,
 * and getsockname reads it back. heard_from_a_client has to take the connection before
 * client_hung_up can report anything but false, and tests poll both.
 */
#include "support/silent_listener.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vortan::testing {

SilentListener::SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    if (fd_ >= 0) ::close(fd_);
    throw std::system_error(error, std::system_category(), "listening on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
  if (client_ >= 0) ::close(client_);
  ::close(fd_);
}

bool SilentListener::heard_from_a_client() {
  const auto readable = [](int fd) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
  };
  // The listening socket is blocking, so accept is called only when poll says a connection is
  // waiting.
  if (client_ < 0 && readable(fd_)) client_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return client_ >= 0 && readable(client_);
}

bool SilentListener::client_hung_up() {
  if (client_ < 0) return false;
  char buffer[4096];
  while (true) {
    const auto got = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return true;
    // An empty queue means the client is still connected; another error, such as a reset, counts
    // as hung up.
    if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

}  // namespace vortan::testing
