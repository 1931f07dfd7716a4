// A counter that a callback dispatched by GLib's main loop bumps on the loop's thread while the
// main thread bumps it too: unguarded (`racy`), a race ThreadSanitizer must report through our
// frames whatever tools/tsan.supp leaves out; under a std::mutex (`locked`), no report at all,
// although GLib's own dispatch runs on both sides of the hand-off.
#include <glib.h>

#include <mutex>
#include <string_view>
#include <thread>

namespace {

bool locked = false;
std::mutex counter_mutex;  // guards `counter` when `locked`
long counter = 0;

void bump() {
  if (!locked) {
    ++counter;
    return;
  }
  std::lock_guard lock(counter_mutex);
  ++counter;
}

gboolean bump_and_quit(gpointer loop) {
  bump();
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  locked = argc > 1 && std::string_view(argv[1]) == "locked";
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread runner([loop] { g_main_loop_run(loop); });
  // Attached after the thread has started, so that only GLib's own locks stand between the two.
  g_main_context_invoke(context, bump_and_quit, loop);
  bump();
  runner.join();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
  return 0;
}
