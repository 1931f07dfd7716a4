// The two ways to an exchange, on a fresh connection or a kept one. Opening a connection
// (connect.cpp) and the HTTP on it (transfer.cpp) have sources of their own, so that Beast's and
// Asio's templates are compiled once each and no source holds all of them.
#include "http/exchange.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime/wait_list.hpp"
#include "http/connect.hpp"
#include "http/connection.hpp"
#include "http/failure.hpp"
#include "http/transfer.hpp"

namespace vortan::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using runtime::Task;
using Stage = ExchangeError::Stage;

Origin Origin::of(const url::Url& url) {
  Origin origin;
  origin.tls = url.scheme == "https";
  origin.host = url.host;
  origin.port = url.port.value_or(origin.tls ? 443 : 80);
  return origin;
}

std::string Origin::connect_host() const {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

std::string Origin::host_header() const {
  return port == (tls ? 443 : 80) ? host : host + ":" + std::to_string(port);
}

std::string request_target(const url::Url& url) {
  std::string target = url.path.empty() ? "/" : url.path;
  if (url.query) target += "?" + *url.query;
  return target;
}

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

namespace {

// The one thread on which every pooled connection of the process lives, whichever executor its
// caller runs on.
class IoThread {
 public:
  IoThread() : guard_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    context_.stop();
    thread_.join();
  }
  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

asio::io_context& pool_io() {
  static IoThread thread;
  return thread.context();
}

// What a server that closed a kept-alive connection since its last reply leaves the next request.
bool stale_connection(const boost::system::error_code& code) {
  return code == bhttp::error::end_of_stream || code == asio::error::eof || code == asio::error::connection_reset ||
         code == asio::error::broken_pipe || code == asio::ssl::error::stream_truncated;
}

Task<Reply> exchange_once(Origin origin, Request request, ExchangeLimits limits) {
  auto connection = co_await connect(origin, limits.deadline);
  const RequestMessage message(origin, request);
  std::optional<boost::system::error_code> failure;
  try {
    bool reusable = false;
    co_return co_await transfer(*connection, message, limits, reusable);
  } catch (const boost::system::system_error& error) {
    failure = error.code();
  }
  fail(Stage::Transfer, *failure);
}

}  // namespace

Task<Reply> exchange(Origin origin, Request request, ExchangeLimits limits) {
  // On a strand of its own, so that the stream's deadline timer never runs beside the exchange.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto task = exchange_once(std::move(origin), std::move(request), std::move(limits));
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

struct ConnectionPool::State {
  Origin origin;
  std::size_t max_idle = 0;
  std::mutex idle_mutex;  // guards `idle`
  std::vector<std::unique_ptr<Connection>> idle;

  std::unique_ptr<Connection> take_idle() {
    std::lock_guard lock(idle_mutex);
    if (idle.empty()) return nullptr;
    auto connection = std::move(idle.back());
    idle.pop_back();
    return connection;
  }

  void put_idle(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(idle_mutex);
    if (idle.size() < max_idle) idle.push_back(std::move(connection));
  }

  // Runs on the pool's thread.
  Task<Reply> exchange(Request request, ExchangeLimits limits) {
    const RequestMessage message(origin, request);
    for (int attempt = 0;; ++attempt) {
      auto connection = take_idle();
      const bool reused = connection != nullptr;
      if (!connection) connection = co_await connect(origin, limits.deadline);
      boost::system::error_code failure;
      Reply reply;
      bool reusable = false;
      try {
        reply = co_await transfer(*connection, message, limits, reusable);
      } catch (const boost::system::system_error& error) {
        failure = error.code();
      }
      if (!failure) {
        if (reusable) put_idle(std::move(connection));
        co_return reply;
      }
      if (!(reused && attempt == 0 && stale_connection(failure))) fail(Stage::Transfer, failure);
    }
  }
};

namespace {

// Hands an exchange to the pool's thread and completes on the caller's executor. Cancelling the
// caller's wait cancels the exchange where it waits on the pool's thread.
struct PooledOp {
  runtime::detail::Completion<std::exception_ptr, Reply> handler;
  asio::any_io_executor work;
  asio::cancellation_slot caller_slot;
  asio::cancellation_signal signal;  // touched only on the pool's thread
};

struct PooledInitiation {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<ConnectionPool::State> state, Request request,
                  ExchangeLimits limits) const {
    auto op = std::make_shared<PooledOp>();
    op->work = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                            asio::execution::outstanding_work.tracked);
    op->caller_slot = asio::get_associated_cancellation_slot(handler);
    if (op->caller_slot.is_connected()) {
      op->caller_slot.assign([op](asio::cancellation_type type) {
        asio::post(pool_io(), [op, type] { op->signal.emit(type); });
      });
    }
    op->handler = runtime::detail::erase_handler<std::exception_ptr, Reply>(std::move(handler));
    auto start = [op, state = std::move(state), request = std::move(request), limits = std::move(limits)]() mutable {
      auto finish = [op](std::exception_ptr error, Reply reply) {
        runtime::detail::post_completion(std::move(op->work), [op, error, reply = std::move(reply)]() mutable {
          if (op->caller_slot.is_connected()) op->caller_slot.clear();
          op->handler(error, std::move(reply));
        });
      };
      auto task = state->exchange(std::move(request), std::move(limits));
      asio::co_spawn(pool_io(), std::move(task), asio::bind_cancellation_slot(op->signal.slot(), std::move(finish)));
    };
    asio::post(pool_io(), std::move(start));
  }
};

}  // namespace

ConnectionPool::ConnectionPool(Origin origin, std::size_t max_idle) : state_(std::make_shared<State>()) {
  state_->origin = std::move(origin);
  state_->max_idle = max_idle;
}

const Origin& ConnectionPool::origin() const { return state_->origin; }

Task<Reply> ConnectionPool::exchange(Request request, ExchangeLimits limits) const {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Reply)>(
      PooledInitiation{}, asio::use_awaitable, state_, std::move(request), std::move(limits));
}

}  // namespace vortan::http
