/*
 * Repeats the sweep of expired challenges through the shared run loop, on the service's own clock.
 * The loop gets the pass, the pause and the cancel token, while the settling itself stays in the
 * service.
 */
#include "features/retrieval_challenge/task.hpp"

#include <functional>

#include "base/logging.hpp"
#include "base/runtime/run_loop.hpp"

namespace vortan::features::retrieval_challenge {
namespace {

constexpr logging::Logger kTaskLog("vortan_node::features::retrieval_challenge");

}  // namespace

runtime::Task<void> run(std::shared_ptr<const RetrievalChallengeService> service, runtime::Duration pause,
                        runtime::CancelToken cancel) {
  std::function<runtime::Task<void>()> pass = [service]() -> runtime::Task<void> {
    // The number of reports is dropped; an exception leaves the pass and reaches the loop.
    co_await service->sweep_expired();
  };
  // The delay function ignores its argument, so the pause is the same whatever number the loop
  // passes.
  runtime::LoopOptions options{.log = kTaskLog,
                               .failure_message = "kiểm hạn thách thức truy xuất lỗi",
                               .log_retry_in_s = false,
                               .first_pass = runtime::FirstPass::Immediately,
                               .delay = [pause](std::uint32_t) { return pause; }};
  co_await runtime::run_loop(service->clock(), std::move(cancel), std::move(options), std::move(pass));
}

}  // namespace vortan::features::retrieval_challenge
