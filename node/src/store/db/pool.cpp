#include "store/db/pool.hpp"

#include <algorithm>
#include <deque>
#include <vector>

#include "base/runtime/race.hpp"
#include "base/runtime/wait_list.hpp"

namespace vortan::db {

namespace {

Error closed_error() { return Error(0, "attempted to acquire a connection on a closed pool"); }
Error timeout_error() { return Error(0, "pool timed out while waiting for an open connection"); }

}  // namespace

struct Lease::Parts {
  std::shared_ptr<detail::PoolState> pool;
  std::unique_ptr<Connection> connection;  // none until connection() opens one
  std::uint64_t created = 0;
  bool idle_before = false;  // taken from the idle list, so checked before use
  std::vector<std::unique_ptr<Connection>> retired;  // aged-out idle connections, closed by this lease
  bool released = false;
};

namespace detail {

struct PoolState {
  struct Idle {
    std::unique_ptr<Connection> connection;
    std::uint64_t created = 0;
    std::uint64_t last_used = 0;
  };

  std::filesystem::path path;
  PoolOptions options;
  std::shared_ptr<const runtime::Clock> clock;
  std::shared_ptr<runtime::WaitCore> core = runtime::make_wait_core();
  // Guarded by core->mutex, like the members below. Most recently used last.
  std::vector<Idle> idle;
  std::size_t size = 0;    // open or being opened, idle ones included
  std::size_t leased = 0;  // handed out and not yet given back
  // The waiting tasks in arrival order, each parked on its own list: a hand-over resumes the one
  // at the front only, so a crowd of waiters costs each hand-over one wake, not one per waiter.
  struct Waiting {
    std::uint64_t ticket = 0;
    std::shared_ptr<runtime::WaitCore::List> parked;
  };
  std::deque<Waiting> queue;
  std::uint64_t next_ticket = 0;
  bool closed = false;

  // Requires: core->mutex held.
  void wake_front() {
    if (!queue.empty()) core->wake(*queue.front().parked);
  }

  // Requires: core->mutex held.
  void wake_queue() {
    for (Waiting& waiting : queue) core->wake(*waiting.parked);
  }

  std::uint64_t now() const { return clock->now(); }

  bool expired(const Idle& entry, std::uint64_t at) const {
    return at - std::min(at, entry.last_used) >= static_cast<std::uint64_t>(options.idle_timeout.count()) ||
           at - std::min(at, entry.created) >= static_cast<std::uint64_t>(options.max_lifetime.count());
  }

  // Requires: core->mutex held.
  bool available() const { return !idle.empty() || size < options.max_connections; }

  // Requires: core->mutex held and available().
  Lease take(const std::shared_ptr<PoolState>& self) {
    auto parts = std::make_unique<Lease::Parts>();
    parts->pool = self;
    const std::uint64_t at = now();
    std::erase_if(idle, [&](Idle& entry) {
      if (!expired(entry, at)) return false;
      parts->retired.push_back(std::move(entry.connection));
      --size;
      return true;
    });
    if (!idle.empty()) {
      parts->connection = std::move(idle.back().connection);
      parts->created = idle.back().created;
      parts->idle_before = true;
      idle.pop_back();
    } else {
      ++size;
    }
    ++leased;
    return Lease(std::move(parts));
  }

  void give_back(Lease::Parts& parts) {
    parts.retired.clear();
    std::unique_ptr<Connection> to_close;
    {
      std::lock_guard held(core->mutex);
      const std::uint64_t at = now();
      const bool keep = parts.connection && !closed && parts.connection->autocommit() &&
                        at - std::min(at, parts.created) < static_cast<std::uint64_t>(options.max_lifetime.count());
      if (keep) {
        --leased;
        idle.push_back({std::move(parts.connection), parts.created, at});
        wake_front();
        core->wake_all();  // a close waiting for the leases
        return;
      }
      --size;
      to_close = std::move(parts.connection);
    }
    // Closed before the lease counts as given back: a close of the pool that waits for it ends
    // only once the database file is closed.
    to_close.reset();
    std::lock_guard held(core->mutex);
    --leased;
    wake_front();
    core->wake_all();  // a close waiting for the leases
  }
};

namespace {

runtime::Task<Lease> wait_turn(std::shared_ptr<PoolState> state) {
  std::unique_lock held(state->core->mutex);
  const std::uint64_t ticket = state->next_ticket++;
  auto parked = std::make_shared<runtime::WaitCore::List>();
  state->queue.push_back({ticket, parked});
  try {
    while (true) {
      if (state->closed) throw closed_error();
      if (state->queue.front().ticket == ticket && state->available()) {
        state->queue.pop_front();
        Lease lease = state->take(state);
        // The next in line may find a connection too.
        state->wake_front();
        co_return lease;
      }
      co_await state->core->park(std::move(held), *parked);
      held = std::unique_lock(state->core->mutex);
    }
  } catch (...) {
    // Cancelled, timed out or closed: leave the queue so the next one in line is not held up.
    if (!held.owns_lock()) held = std::unique_lock(state->core->mutex);
    std::erase_if(state->queue, [&](const PoolState::Waiting& waiting) { return waiting.ticket == ticket; });
    state->wake_front();
    throw;
  }
}

}  // namespace

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Lease

Lease::Lease(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Lease::Lease() = default;

Lease::Lease(Lease&& other) noexcept = default;

Lease::~Lease() { release(); }

Connection& Lease::connection() {
  Parts& parts = *parts_;
  parts.retired.clear();
  if (parts.connection && parts.idle_before) {
    parts.idle_before = false;
    try {
      parts.connection->ping();
    } catch (const Error&) {
      parts.connection.reset();
    }
  }
  if (!parts.connection) {
    parts.connection = Connection::open(parts.pool->path, parts.pool->options.connect);
    parts.created = parts.pool->now();
  }
  return *parts.connection;
}

void Lease::release() {
  if (!parts_ || parts_->released) return;
  parts_->released = true;
  parts_->pool->give_back(*parts_);
}

// ---------------------------------------------------------------------------------------------
// Pool

Pool::Pool(std::filesystem::path path, PoolOptions options) : state_(std::make_shared<detail::PoolState>()) {
  state_->path = std::move(path);
  state_->clock = options.clock ? options.clock : std::make_shared<runtime::SystemClock>();
  state_->options = std::move(options);
  state_->options.max_connections = std::max<std::size_t>(1, state_->options.max_connections);
}

runtime::Task<Lease> Pool::acquire() const {
  auto state = state_;
  {
    std::unique_lock held(state->core->mutex);
    if (state->closed) throw closed_error();
    if (state->queue.empty() && state->available()) co_return state->take(state);
  }
  auto outcome = co_await runtime::race(detail::wait_turn(state), state->clock->sleep(state->options.acquire_timeout));
  if (outcome.index() == 1) throw timeout_error();
  co_return std::get<0>(std::move(outcome));
}

runtime::Task<void> Pool::close() const {
  auto state = state_;
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard held(state->core->mutex);
    state->closed = true;
    for (auto& entry : state->idle) idle.push_back(std::move(entry.connection));
    state->size -= state->idle.size();
    state->idle.clear();
    state->wake_queue();
    state->core->wake_all();
  }
  if (!idle.empty()) {
    // Named, not a temporary: GCC 12 destroys a capturing temporary in a co_await expression twice.
    auto close_idle = [idle = std::move(idle)]() mutable { idle.clear(); };
    co_await runtime::run_blocking(std::move(close_idle));
  }
  std::unique_lock held(state->core->mutex);
  while (state->leased > 0) {
    co_await state->core->park(std::move(held));
    held = std::unique_lock(state->core->mutex);
  }
}

bool Pool::is_closed() const {
  std::lock_guard held(state_->core->mutex);
  return state_->closed;
}

std::size_t Pool::size() const {
  std::lock_guard held(state_->core->mutex);
  return state_->size;
}

std::size_t Pool::in_use() const {
  std::lock_guard held(state_->core->mutex);
  return state_->leased;
}

const std::filesystem::path& Pool::path() const { return state_->path; }

}  // namespace vortan::db
