/*
 * Carries one request and its response over one data channel. serve_channel checks the label, then
 * serve_exchange runs three jobs side by side: messages into one pipe, the request handler from
 * that pipe into a second, and the second pipe out as messages, followed by an end marker. Both
 * directions report their bytes to a shared ChannelActivity, from which the idle time is read.
 * After a successful exchange the channel lingers for the peer to close it; serve_channel itself
 * never closes it.
 */
#include "net/webrtc/channel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/race.hpp"
#include "net/pipe.hpp"

namespace vortan::net::webrtc {

using runtime::Task;

namespace {

constexpr logging::Logger kChannelLog("vortan_node::shared::integrations::transport::webrtc::call");

// Runs `job`; the last of `left` jobs to succeed returns, the others wait until the race that runs
// them is decided, so that the race ends when all have succeeded or at the first failure.
Task<void> succeed_last(Task<void> job, std::shared_ptr<std::atomic<int>> left) {
  co_await std::move(job);
  // Counted only after the job has succeeded. Of 3 jobs the first two read 3 and 2 and wait; the
  // last reads 1 and returns, which decides the race.
  if (left->fetch_sub(1) > 1) {
    const runtime::CancelToken never;
    co_await never.cancelled();
  }
}

}  // namespace

namespace framing {

Task<void> serve_exchange(MessageSource& messages, const SendMessage& send, std::shared_ptr<ShardHandler> handler) {
  Pipe inbound = make_pipe(call::kChannelPipeBytes);
  Pipe outbound = make_pipe(call::kChannelPipeBytes);
  auto left = std::make_shared<std::atomic<int>>(3);
  // The pipe ends are parameters and not captures, so that the coroutine's own frame owns them.
  auto pump_in = [](MessageSource& source, std::unique_ptr<ByteWriter> pipe) -> Task<void> {
    co_await pump_inbound(source, *pipe);
  };
  auto pump_out = [](std::unique_ptr<ByteReader> pipe, const SendMessage& sender) -> Task<void> {
    co_await pump_outbound(*pipe, sender);
  };
  co_await runtime::race(succeed_last(pump_in(messages, std::move(inbound.writer)), left),
                         succeed_last(serve_request(std::move(inbound.reader), std::move(outbound.writer),
                                                    std::move(handler)),
                                      left),
                         succeed_last(pump_out(std::move(outbound.reader), send), left));
  // A failed job throws out of the race and skips this, so a response cut short gets no end
  // marker.
  co_await send(end_marker());
}

}  // namespace framing

namespace call {

void ChannelActivity::opened(Instant) {
  std::lock_guard lock(mutex_);
  ++open_;
}

void ChannelActivity::closed(Instant) {
  std::lock_guard lock(mutex_);
  // The count is unsigned: a close without an open must leave 0 and not wrap round.
  if (open_ > 0) --open_;
}

std::uint64_t ChannelActivity::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void ChannelActivity::moved(Instant now, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Windows do not slide: the first bytes after one has run out start the next from zero. With a
  // floor of 1000 bytes, messages of 400, 400 and 300 in one window leave busy_at_ alone until the
  // third brings 1100; each further message in that window then moves it on. Slow trickles thus
  // never count as busy.
  if (now - window_start_ >= kCallWindow) {
    window_start_ = now;
    window_bytes_ = 0;
  }
  window_bytes_ += bytes;
  // Callers read the clock before taking the lock, so times can arrive out of order; max keeps
  // busy_at_ from going back.
  if (window_bytes_ >= kCallFloorBytes) busy_at_ = std::max(busy_at_, now);
}

std::chrono::steady_clock::duration ChannelActivity::idle(Instant now) const {
  std::lock_guard lock(mutex_);
  // Another thread may have moved busy_at_ past the time this caller read; that counts as no idle
  // time, not a negative one.
  if (now < busy_at_) return {};
  return now - busy_at_;
}

namespace {

class ChannelMessages final : public framing::MessageSource {
 public:
  ChannelMessages(std::shared_ptr<DataChannel> channel, std::shared_ptr<const runtime::Clock> clock,
                  std::shared_ptr<ChannelActivity> activity)
      : channel_(std::move(channel)), clock_(std::move(clock)), activity_(std::move(activity)) {}

  // What arrives from here on is no longer counted in the activity.
  void stop_counting() { activity_.reset(); }

  Task<std::optional<std::vector<std::uint8_t>>> next() override {
    // Events other than a message or a close are skipped, and each one restarts the silence limit.
    // Once closed, the source stays ended and later calls return none without touching the
    // channel.
    while (!ended_) {
      auto outcome = co_await runtime::race(channel_->next_event(), clock_->sleep(kExchangeSilenceLimit));
      if (outcome.index() == 1) throw NodeError::network("The data channel sent nothing for 60 seconds.");
      ChannelEvent event = std::move(std::get<0>(outcome));
      if (event.kind == ChannelEvent::Kind::Message) {
        if (activity_) activity_->moved(clock_->monotonic(), event.bytes.size());
        co_return std::move(event.bytes);
      }
      if (event.kind == ChannelEvent::Kind::Closed) ended_ = true;
    }
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<DataChannel> channel_;
  std::shared_ptr<const runtime::Clock> clock_;
  std::shared_ptr<ChannelActivity> activity_;
  bool ended_ = false;
};

// Counts one served channel for as long as it lives.
class ServedChannel {
 public:
  ServedChannel(std::shared_ptr<ChannelActivity> activity, std::shared_ptr<const runtime::Clock> clock)
      : activity_(std::move(activity)), clock_(std::move(clock)) {
    activity_->opened(clock_->monotonic());
  }
  ~ServedChannel() { activity_->closed(clock_->monotonic()); }
  ServedChannel(const ServedChannel&) = delete;
  ServedChannel& operator=(const ServedChannel&) = delete;

 private:
  std::shared_ptr<ChannelActivity> activity_;
  std::shared_ptr<const runtime::Clock> clock_;
};

// Until the peer closes the channel; a silent peer ends the wait as its close would.
Task<void> drain_messages(framing::MessageSource& messages) {
  try {
    // Tests whether a message came, not its size, so an empty message does not end the drain.
    while (co_await messages.next()) {
    }
  } catch (const NodeError&) {
  }
}

}  // namespace

std::unique_ptr<framing::MessageSource> incoming_messages(std::shared_ptr<DataChannel> channel,
                                                          std::shared_ptr<const runtime::Clock> clock,
                                                          std::shared_ptr<ChannelActivity> activity) {
  return std::make_unique<ChannelMessages>(std::move(channel), std::move(clock), std::move(activity));
}

Task<void> serve_channel(std::shared_ptr<DataChannel> channel, std::shared_ptr<ShardHandler> handler,
                         std::shared_ptr<ChannelActivity> activity, std::shared_ptr<const runtime::Clock> clock) {
  const ServedChannel served(activity, clock);
  const std::optional<std::string> label = channel->label();
  if (!label || *label != kChannelLabel) co_return;

  auto messages = std::make_unique<ChannelMessages>(channel, clock, activity);
  // The lambda is a coroutine that uses its captures after suspending, so `send` must outlive
  // every task it makes; as a local of this frame it does.
  const framing::SendMessage send = [channel, activity, clock](std::vector<std::uint8_t> message) -> Task<void> {
    const std::uint64_t size = message.size();
    try {
      co_await channel->send(std::move(message));
      // Counted only once the send has finished, so a send that is stuck does not make the call
      // look busy.
      activity->moved(clock->monotonic(), size);
    } catch (const NodeError& error) {
      throw NodeError::network("WebRTC: " + error.text() + ".");
    }
  };
  try {
    co_await framing::serve_exchange(*messages, send, std::move(handler));
  } catch (const NodeError& error) {
    kChannelLog.debug("kênh vortan/1 qua WebRTC lỗi", {{"error", error.text()}});
    co_return;
  }
  // What the peer sends after the exchange keeps nothing busy.
  messages->stop_counting();
  // Gives the peer up to kCloseWait to close first, since the channel may be closed as soon as
  // this returns.
  co_await runtime::race(drain_messages(*messages), clock->sleep(kCloseWait));
}

}  // namespace call
}  // namespace vortan::net::webrtc
