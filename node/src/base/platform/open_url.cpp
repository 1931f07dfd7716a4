#include "base/platform/open_url.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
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
  // Reaped whenever it ends, so that it leaves no zombie behind; its status is told to the wait
  // below while that still listens.
  auto ended = std::make_shared<std::promise<int>>();
  auto status_of = ended->get_future();
  std::thread([pid, ended] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ended->set_value(status);
  }).detach();
  // Still running: the browser is up in the foreground.
  if (status_of.wait_for(kOpenerQuickExit) == std::future_status::timeout) return;
  const int status = status_of.get();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status));
  throw NodeError::io(std::make_error_code(std::errc::no_such_process),
                      "xdg-open could not start a browser (" + how + ").");
}

}  // namespace vortan::platform
