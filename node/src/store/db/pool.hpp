// The node's pool of database connections: at most 8 open at once, opened on demand, handed to
// waiting tasks first come first served, checked before they are handed out, and closed after
// 10 idle minutes or 30 minutes of life. Work on a connection always runs on the blocking pool,
// never on a runtime thread. `Pool` is a handle: copies share one pool, and any thread or task
// may use it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "store/db/connection.hpp"

namespace vortan::db {

struct PoolOptions {
  std::size_t max_connections = 8;
  runtime::Duration acquire_timeout = std::chrono::seconds(30);
  std::chrono::seconds idle_timeout = std::chrono::minutes(10);
  std::chrono::seconds max_lifetime = std::chrono::minutes(30);
  ConnectOptions connect;
  // Times the waits and the ages of connections; the system clock when none is given.
  std::shared_ptr<const runtime::Clock> clock;
};

namespace detail {
struct PoolState;
}

// The right to use one connection, from the pool's wait until it is given back. Move-only; a
// default-constructed lease holds nothing.
class Lease {
 public:
  Lease();
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  // The connection, opened now when the lease has none yet, or checked when it was idle.
  // Requires: called on the blocking pool, on a lease that holds something.
  Connection& connection();
  // Gives the connection back now (also done on destruction). Requires: on the blocking pool.
  void release();

 private:
  friend struct detail::PoolState;
  struct Parts;
  explicit Lease(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

class Pool {
 public:
  // Opens nothing yet: the first connection is opened by the first work.
  explicit Pool(std::filesystem::path path, PoolOptions options = {});

  // Waits for a connection (first come, first served) for at most the acquire time-out, then
  // fails with db::Error; a connection given back wakes the first waiter only. Cancelling the wait
  // leaves the queue at once. A closed pool fails.
  runtime::Task<Lease> acquire() const;

  // Runs `work(connection, args...)` on the blocking pool with a connection of its own and
  // returns its result. SQL failures come out as NodeError (kind Db); other exceptions pass
  // unchanged. Cancelling the caller abandons the wait; work that has started runs to its end,
  // and the connection is given back only then. Requires: `work` and `args` own what they use
  // (they may outlive a cancelled caller).
  //
  // GCC 12 destroys twice a lambda with captures (or any aggregate) created inside a co_await
  // expression. Pass a lambda without captures and its data as `args`, or name the lambda first:
  //   co_await pool.run([](Connection& c, const std::string& key) { ... }, std::move(key));
  template <class F, class... Args, class R = std::invoke_result_t<F&, Connection&, Args&...>>
  runtime::Task<R> run(F work, Args... args) const {
    try {
      Lease lease = co_await acquire();
      auto job = [lease = std::move(lease), work = std::move(work), ... args = std::move(args)]() mutable -> R {
        // Given back before the caller resumes, so that its next call finds the connection idle.
        struct GiveBack {
          Lease& lease;
          ~GiveBack() { lease.release(); }
        } give_back{lease};
        return work(lease.connection(), args...);
      };
      co_return co_await runtime::run_blocking(std::move(job));
    } catch (const Error& error) {
      throw NodeError(error);
    }
  }

  // Refuses new work, fails the waiting tasks, closes the idle connections and waits until the
  // connections in use are given back (and closes them).
  runtime::Task<void> close() const;

  bool is_closed() const;
  // Connections open or being opened, and those of them in use.
  std::size_t size() const;
  std::size_t in_use() const;
  const std::filesystem::path& path() const;

 private:
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace vortan::db
