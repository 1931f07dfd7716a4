// The desktop program: runs the shell and ends the process with the exit code of the exit request
// that went through. The event loop's end is the process's end: tasks still on the runtime (an
// abandoned node shutdown, a boot still in progress) are cut off, not waited for.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "app_context/embedded_assets.hpp"
#include "base/logging.hpp"
#include "shell/lib.hpp"

int main(int argc, char** argv) {
  vortan::desktop::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  int code = 0;
  try {
    code = vortan::desktop::run(options, vortan::desktop::app_context::embedded_assets());
  } catch (const std::exception& error) {
    constexpr vortan::logging::Logger kLog("vortan_desktop");
    kLog.error("Vortan Node không khởi động được", {{"error", error.what()}});
    code = 1;
  }
  std::fflush(nullptr);
  std::_Exit(code);
}
