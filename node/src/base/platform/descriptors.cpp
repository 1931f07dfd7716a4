/*
 * Opens a socket with the close-on-exec flag merged into its type, and sets or clears the caller's
 * error code accordingly.
 */
#include "base/platform/descriptors.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace vortan::platform {

int open_own_socket(int family, int type, int protocol, std::error_code& error) noexcept {
  const int descriptor = ::socket(family, type | SOCK_CLOEXEC, protocol);
  error = descriptor < 0 ? std::error_code(errno, std::generic_category()) : std::error_code{};
  return descriptor;
}

}  // namespace vortan::platform
