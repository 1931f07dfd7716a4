/*
 * Repeats the service's answer pass until cancelled, awaiting each pass before the pause and the
 * next one, so that passes do not overlap. An ordinary failure costs one pass, not the loop.
 */
#include "features/retrieval_answer/task.hpp"

#include <boost/system/system_error.hpp>
#include <exception>

#include "base/logging.hpp"
#include "base/runtime/run_loop.hpp"
#include "base/runtime/waits.hpp"

namespace vortan::features::retrieval_answer {
namespace {

constexpr logging::Logger kAnswerTaskLog("vortan_node::features::retrieval_answer");

}  // namespace

runtime::Task<void> run(std::shared_ptr<AnswerService> service, runtime::CancelToken cancel) {
  while (true) {
    std::exception_ptr failure;
    bool stopped = false;
    try {
      stopped = !(co_await runtime::run_retrieval_answer_pass(cancel, service->answer_pass()));
    } catch (const boost::system::system_error&) {
      throw;  // the task itself is being torn down
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (stopped) co_return;
    if (failure) kAnswerTaskLog.warn("vòng thách thức truy xuất lỗi", {{"error", runtime::error_text(failure)}});
    // The pause follows failed passes too, which keeps a lasting error from turning into a busy
    // loop.
    const auto pause = co_await runtime::sleep_or_cancelled(service->clock(), cancel, kPassPause);
    if (pause == runtime::SleepOutcome::Cancelled) co_return;
  }
}

}  // namespace vortan::features::retrieval_answer
