// A small program over the node library: starts the runtime and one long-lived task that reports
// every second, and stops cleanly on Ctrl-C (or after --seconds N).
#include <boost/asio/signal_set.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

#include "base/logging.hpp"
#include "base/runtime/waits.hpp"
#include "base/units.hpp"

namespace {

using namespace vortan;

constexpr logging::Logger kLog("vortan_node::smoke");

// The count rises before it is logged, so the first line shows 1 about a second after the start.
// An outcome other than Elapsed ends the loop. The clock is held by reference and must outlive the
// task; main joins the task before its clock goes.
runtime::Task<void> heartbeat(const runtime::Clock& clock, runtime::CancelToken token) {
  std::uint64_t beats = 0;
  while (co_await runtime::sleep_or_cancelled(clock, token, std::chrono::seconds(1)) == runtime::SleepOutcome::Elapsed) {
    kLog.info("nút đang chạy", {{"beats", ++beats}});
  }
  kLog.info("nút đã dừng", {{"beats", beats}});
}

// Waiting on the token as well lets this task end when the --seconds timer stops the run; with the
// signal alone, the join in main would wait on for a Ctrl-C.
runtime::Task<void> stop_on_signal(runtime::CancelToken token) {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM);
  auto outcome = co_await runtime::race(token.cancelled(), signals.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 1) token.cancel();
}

}  // namespace

int main(int argc, char** argv) {
  logging::init();
  std::optional<std::uint64_t> seconds;
  // Stopping one short of argc keeps argv[i + 1] a real argument: a trailing --seconds without a
  // value is ignored, and of two the later wins.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = units::parse_u64(argv[i + 1]);
  }

  runtime::Runtime rt(2);
  runtime::SystemClock clock;
  runtime::CancelToken token;
  runtime::TaskSet tasks(rt.executor());
  tasks.spawn(heartbeat(clock, token));
  tasks.spawn(stop_on_signal(token));
  kLog.info("nút khởi động", {{"threads", 2}});
  if (seconds) {
    // The lambda captures nothing, so its coroutine depends on its parameters, not on the closure.
    rt.block_on([](const runtime::Clock& c, runtime::CancelToken t, std::uint64_t s) -> runtime::Task<void> {
      co_await runtime::sleep_or_cancelled(c, t, std::chrono::seconds(s));
      t.cancel();
    }(clock, token, *seconds));
  }
  const auto results = rt.block_on(tasks.join_all());
  for (const auto& result : results) {
    if (result.outcome == runtime::TaskResult::Outcome::Failed) return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
