// A library the tests preload into a program to end it at one step of its work, as a crash or a
// power cut would: the process is killed (SIGKILL) right after it makes a folder whose own name is
// the value of VORTAN_KILL_AT_MKDIR, wherever that folder is. Every other mkdir passes through.
#include <dlfcn.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int mkdir(const char* path, mode_t mode) noexcept {
  using Real = int (*)(const char*, mode_t);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "mkdir"));
  const int made = real(path, mode);
  const char* name = std::getenv("VORTAN_KILL_AT_MKDIR");
  const char* last = std::strrchr(path, '/');
  if (made == 0 && name != nullptr && std::strcmp(last != nullptr ? last + 1 : path, name) == 0) {
    ::kill(::getpid(), SIGKILL);
  }
  return made;
}
