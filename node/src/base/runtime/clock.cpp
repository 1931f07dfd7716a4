/*
 * Suspends the sleeping coroutine on a timer, so no thread is held meanwhile.
 */
#include "base/runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vortan::runtime {

Task<void> SystemClock::sleep(Duration period) const {
  // A steady deadline keeps system clock changes from stretching or cutting the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::now() + period);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vortan::runtime
