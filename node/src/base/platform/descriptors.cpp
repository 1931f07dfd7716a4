#include "base/platform/descriptors.hpp"

#include <fcntl.h>

#include <cerrno>

namespace vortan::platform {

std::error_code keep_from_children(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return std::error_code(errno, std::generic_category());
  }
  return {};
}

}  // namespace vortan::platform
