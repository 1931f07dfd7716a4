#include "base/platform/open_url.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/error.hpp"

extern char** environ;

namespace vortan::platform {

void open_url(const std::string& url) {
  std::string program = "xdg-open";
  std::string argument = url;
  std::vector<char*> argv = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (started != 0) {
    const std::error_code code(started, std::generic_category());
    throw NodeError::io(code, "xdg-open: " + code.message());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      const std::error_code code(errno, std::generic_category());
      throw NodeError::io(code, "xdg-open: " + code.message());
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    throw NodeError::io(std::make_error_code(std::errc::io_error), "xdg-open exited with status " + std::to_string(exit_code));
  }
}

}  // namespace vortan::platform
