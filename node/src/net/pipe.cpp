/*
 * Joins a reader and a writer through one shared, bounded queue under a single mutex. Both sides
 * park on the same wait list, and every change to the queue or its flags wakes all waiters, so
 * each waiter takes the mutex again and rechecks its condition in a loop. Destroying either end
 * sets a flag that the other sees on its next pass.
 */
#include "net/pipe.hpp"

#include <algorithm>
#include <deque>

#include "base/error.hpp"
#include "base/runtime/wait_list.hpp"

namespace vortan::net {

using runtime::Task;

namespace {

// The flags only go from false to true, and at most one of `finished` and `reset` is set, since
// the writer's destructor sets `reset` only without a finish().
struct PipeState {
  explicit PipeState(std::size_t capacity_bytes) : capacity(capacity_bytes) {}

  const std::size_t capacity;
  std::shared_ptr<runtime::WaitCore> core = runtime::make_wait_core();
  std::deque<std::uint8_t> bytes;  // guarded by core->mutex, like the flags below
  bool finished = false;
  bool reset = false;
  bool reader_gone = false;
};

class PipeReader final : public ByteReader {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
  ~PipeReader() override {
    std::lock_guard lock(state_->core->mutex);
    state_->reader_gone = true;
    state_->core->wake_all();
  }

  Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    // A local reference keeps the state alive while this task is parked, even if the reader is
    // destroyed meanwhile.
    auto state = state_;
    const auto cancel = co_await boost::asio::this_coro::cancellation_state;
    std::unique_lock lock(state->core->mutex);
    // The end and the reset are looked at only when the queue is empty, so buffered bytes come out
    // first.
    while (state->bytes.empty()) {
      if (state->finished) co_return 0;
      if (state->reset) throw NodeError::network("the pipe was closed by its writer before the end");
      co_await state->core->park(std::move(lock));
      lock = std::unique_lock(state->core->mutex);
      // Checked before any byte is taken, so a read cancelled while parked leaves the queue whole
      // for the next one.
      runtime::leave_if_cancelled(cancel);
    }
    const std::size_t count = std::min(buffer.size(), state->bytes.size());
    std::copy_n(state->bytes.begin(), count, buffer.begin());
    state->bytes.erase(state->bytes.begin(), state->bytes.begin() + static_cast<std::ptrdiff_t>(count));
    state->core->wake_all();
    co_return count;
  }

  // Does not wait. 0 means only that nothing is buffered now; the end or a reset shows in
  // read_some alone.
  std::size_t read_ready(std::span<std::uint8_t> buffer) noexcept override {
    std::lock_guard lock(state_->core->mutex);
    const std::size_t count = std::min(buffer.size(), state_->bytes.size());
    if (count == 0) return 0;
    std::copy_n(state_->bytes.begin(), count, buffer.begin());
    state_->bytes.erase(state_->bytes.begin(), state_->bytes.begin() + static_cast<std::ptrdiff_t>(count));
    state_->core->wake_all();
    return count;
  }

 private:
  std::shared_ptr<PipeState> state_;
};

class PipeWriter final : public ByteWriter {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
  ~PipeWriter() override {
    std::lock_guard lock(state_->core->mutex);
    if (!state_->finished) state_->reset = true;
    state_->core->wake_all();
  }

  Task<void> write_all(std::span<const std::uint8_t> bytes) override {
    auto state = state_;
    std::unique_lock lock(state->core->mutex);
    // Sends in pieces as room appears: with a capacity of 64, a write of 100 queues 64, parks,
    // then queues more as the reader takes bytes. The caller's memory must last until the task
    // ends, and a failure can come after part was queued.
    while (!bytes.empty()) {
      if (state->reader_gone) throw NodeError::network("the pipe's reader is closed");
      if (state->finished) throw NodeError::network("the pipe is already finished");
      const std::size_t room = state->capacity - std::min(state->capacity, state->bytes.size());
      if (room == 0) {
        co_await state->core->park(std::move(lock));
        lock = std::unique_lock(state->core->mutex);
        continue;
      }
      const std::size_t count = std::min(room, bytes.size());
      state->bytes.insert(state->bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
      bytes = bytes.subspan(count);
      state->core->wake_all();
    }
  }

  // Marks the end without waiting for the reader, who still gets what is buffered; delivered()
  // does the waiting.
  Task<void> finish() override {
    {
      std::lock_guard lock(state_->core->mutex);
      state_->finished = true;
      state_->core->wake_all();
    }
    co_return;
  }

  Task<void> delivered() override {
    auto state = state_;
    std::unique_lock lock(state->core->mutex);
    // An empty queue is tested first, so bytes taken by a reader that has since gone still count
    // as delivered.
    while (!state->bytes.empty()) {
      if (state->reader_gone) throw NodeError::network("the pipe's reader is closed");
      co_await state->core->park(std::move(lock));
      lock = std::unique_lock(state->core->mutex);
    }
  }

 private:
  std::shared_ptr<PipeState> state_;
};

}  // namespace

Pipe make_pipe(std::size_t capacity) {
  // Each end holds a share of the state, so it outlives whichever end is destroyed first.
  auto state = std::make_shared<PipeState>(capacity);
  return Pipe{std::make_unique<PipeReader>(state), std::make_unique<PipeWriter>(state)};
}

}  // namespace vortan::net
