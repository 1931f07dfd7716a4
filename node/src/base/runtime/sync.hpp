// Locks for coroutines: a mutex, a read-write lock that prefers writers, and a once-cell whose
// first readers wait for one initialisation. Waiting for any of them is cancellable, and none
// blocks a runtime thread. Each object wraps the value it guards; the guards give access to it.
// Safe to use from any thread.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/runtime/wait_list.hpp"

namespace vortan::runtime {

template <class T = std::monostate>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}

  // Requires: the mutex outlives the guard.
  Task<Guard> lock() {
    std::unique_lock held(core_->mutex);
    while (locked_) {
      co_await core_->park(std::move(held));
      held = std::unique_lock(core_->mutex);
    }
    locked_ = true;
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard held(core_->mutex);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    std::lock_guard held(core_->mutex);
    locked_ = false;
    core_->wake_all();
  }

  std::shared_ptr<WaitCore> core_ = make_wait_core();
  bool locked_ = false;  // guarded by core_->mutex
  T value_{};
};

// Readers share the lock; a writer holds it alone. A waiting writer keeps new readers out, so a
// steady stream of readers cannot starve it.
template <class T>
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (owner_) owner_->release_read();
    }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* owner) : owner_(owner) {}
    AsyncRwLock* owner_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_) owner_->release_write();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* owner) : owner_(owner) {}
    AsyncRwLock* owner_;
  };

  AsyncRwLock() = default;
  explicit AsyncRwLock(T value) : value_(std::move(value)) {}

  // Requires: the lock outlives the guards.
  Task<ReadGuard> read() {
    std::unique_lock held(core_->mutex);
    while (writer_ || writers_waiting_ > 0) {
      co_await core_->park(std::move(held));
      held = std::unique_lock(core_->mutex);
    }
    ++readers_;
    co_return ReadGuard(this);
  }

  Task<WriteGuard> write() {
    std::unique_lock held(core_->mutex);
    ++writers_waiting_;
    while (writer_ || readers_ > 0) {
      try {
        co_await core_->park(std::move(held));
      } catch (...) {
        // A cancelled writer must stop holding readers back.
        std::lock_guard again(core_->mutex);
        --writers_waiting_;
        core_->wake_all();
        throw;
      }
      held = std::unique_lock(core_->mutex);
    }
    --writers_waiting_;
    writer_ = true;
    co_return WriteGuard(this);
  }

 private:
  void release_read() {
    std::lock_guard held(core_->mutex);
    if (--readers_ == 0) core_->wake_all();
  }
  void release_write() {
    std::lock_guard held(core_->mutex);
    writer_ = false;
    core_->wake_all();
  }

  std::shared_ptr<WaitCore> core_ = make_wait_core();
  std::size_t readers_ = 0;  // guarded by core_->mutex, like the two below
  std::size_t writers_waiting_ = 0;
  bool writer_ = false;
  T value_{};
};

// Empty until the first successful get_or_init; concurrent first callers wait for one
// initialisation. A failed or cancelled initialisation leaves the cell empty for the next caller.
template <class T>
class AsyncOnceCell {
 public:
  std::optional<T> get() const {
    std::lock_guard held(core_->mutex);
    return value_;
  }

  // `init` is a callable returning Task<T>. Requires: the cell outlives the call.
  template <class Init>
  Task<T> get_or_init(Init init) {
    std::unique_lock held(core_->mutex);
    while (true) {
      if (value_) co_return *value_;
      if (!initializing_) break;
      co_await core_->park(std::move(held));
      held = std::unique_lock(core_->mutex);
    }
    initializing_ = true;
    held.unlock();
    std::optional<T> made;
    try {
      made.emplace(co_await init());
    } catch (...) {
      std::lock_guard again(core_->mutex);
      initializing_ = false;
      core_->wake_all();
      throw;
    }
    held.lock();
    value_ = std::move(made);
    initializing_ = false;
    core_->wake_all();
    co_return *value_;
  }

 private:
  std::shared_ptr<WaitCore> core_ = make_wait_core();
  std::optional<T> value_;  // guarded by core_->mutex, like initializing_
  bool initializing_ = false;
};

}  // namespace vortan::runtime
