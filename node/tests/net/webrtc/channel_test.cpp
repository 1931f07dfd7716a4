/*
 * Checks how one data channel is served, from its label to its close, with a queue-backed channel
 * in place of a network. A test fills the queue with framed messages first, then serve() runs
 * serve_channel on a virtual clock, and the test looks at what was recorded: messages sent, waits
 * for events and seconds passed. Each served channel is paired with a ChannelActivity whose open
 * count should be back at zero when serving ends, also after a failure or a cancellation. The last
 * test drives ChannelActivity alone, with times counted from one starting point.
 */
#include "net/webrtc/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/bounded_queue.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "net/wire.hpp"
#include "support/memory_shards.hpp"

namespace vortan::net::webrtc::call {
namespace {

using runtime::Task;
using Bytes = std::vector<std::uint8_t>;

// A data channel whose received events the test queues; dropping the queue's sender closes it.
class QueuedChannel final : public DataChannel {
 public:
  explicit QueuedChannel(std::optional<std::string> label) : label_(std::move(label)) {
    // Nobody reads while a test fills the queue, so it must have room for a whole request: the Get
    // below is cut into pieces of 5 bytes and takes one slot for each piece.
    auto [sender, receiver] = runtime::make_bounded_queue<ChannelEvent>(1024);
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }

  std::optional<std::string> label() const override { return label_; }
  // Being a coroutine, it reports fail_sends to whoever awaits the task, and a message that failed
  // is not added to sent.
  Task<void> send(Bytes message) override {
    if (fail_sends) throw NodeError::network("the channel is closed");
    sent.push_back(std::move(message));
    co_return;
  }
  // waits counts the calls, also those that get no event, so zero shows that the channel was not
  // read at all. Events queued before close_by_peer() still come out first; only then does
  // receive() give nothing, and the Closed event is made here.
  Task<ChannelEvent> next_event() override {
    ++waits;
    auto event = co_await receiver_->receive();
    if (!event) co_return ChannelEvent{ChannelEvent::Kind::Closed, {}};
    co_return std::move(*event);
  }
  void close() noexcept override {}

  // Needs the sender, so it may not be called after close_by_peer(), which empties sender_.
  void receive(Bytes bytes) { sender_->push(ChannelEvent{ChannelEvent::Kind::Message, std::move(bytes)}); }
  void other_event() { sender_->push(ChannelEvent{}); }
  void close_by_peer() { sender_.reset(); }

  // The payloads of the data messages sent, and the count of end markers after them.
  std::string sent_payload() const {
    std::string text;
    for (const Bytes& message : sent) {
      // Skips the type byte, so the joined text is the stream as the peer would read it. at(0)
      // throws on an empty message, which fails the test.
      if (message.at(0) == framing::kDataType) text.append(message.begin() + 1, message.end());
    }
    return text;
  }
  int end_markers() const {
    int count = 0;
    // Compares the whole message, so an end marker with extra bytes would not be counted.
    for (const Bytes& message : sent) count += message == framing::end_marker() ? 1 : 0;
    return count;
  }

  std::vector<Bytes> sent;
  int waits = 0;
  bool fail_sends = false;

 private:
  std::optional<std::string> label_;
  std::optional<runtime::QueueSender<ChannelEvent>> sender_;
  std::optional<runtime::QueueReceiver<ChannelEvent>> receiver_;
};

Bytes data_message(std::string_view text) {
  Bytes bytes{framing::kDataType};
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

// Queues `request` in data messages of at most `piece` bytes, then the end marker.
void queue_request(QueuedChannel& channel, const std::string& request, std::size_t piece = 1000) {
  // The cuts take no notice of the line break after the request line, so one piece can hold the
  // end of the line and the start of the shard. An empty request queues the end marker alone.
  for (std::size_t at = 0; at < request.size(); at += piece) channel.receive(data_message(request.substr(at, piece)));
  channel.receive(framing::end_marker());
}

std::string request_line(const wire::Request& request) { return wire::to_json_text(request) + "\n"; }

// Both parts are shared with the serving task, so a test can still inspect them after serve() has
// returned.
struct Served {
  std::shared_ptr<QueuedChannel> channel;
  std::shared_ptr<ChannelActivity> activity;
};

// Serves the channel to its end on a virtual clock; returns the virtual seconds that passed.
std::uint64_t serve(const Served& served, std::shared_ptr<ShardHandler> handler) {
  auto clock = std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  const std::uint64_t start = clock->now();
  // The same clock goes to the code under test and to the loop that runs it, which lets waits of
  // 30 or 60 seconds pass in virtual time.
  runtime::block_on(serve_channel(served.channel, std::move(handler), served.activity, clock), *clock);
  return clock->now() - start;
}

Served channel_labelled(std::optional<std::string> label) {
  // The activity starts on the steady clock while serving uses the virtual one, so the tests that
  // serve a channel look at open() and not at idle().
  return {std::make_shared<QueuedChannel>(std::move(label)),
          std::make_shared<ChannelActivity>(std::chrono::steady_clock::now())};
}

TEST(ServeChannel, LeavesAChannelOfAnotherLabelAlone) {
  // The label must match exactly: another version, a trailing space or capitals are enough for the
  // channel to be left alone, and so is having no label.
  for (const std::optional<std::string>& label :
       std::vector<std::optional<std::string>>{std::nullopt, "", "vortan/2", "vortan/1 ", "VORTAN/1"}) {
    const Served served = channel_labelled(label);
    served.channel->receive(data_message("x"));
    serve(served, std::make_shared<testing::MemoryShards>());
    EXPECT_EQ(served.channel->waits, 0) << label.value_or("none");
    EXPECT_TRUE(served.channel->sent.empty()) << label.value_or("none");
    EXPECT_EQ(served.activity->open(), 0u) << label.value_or("none");
  }
}

TEST(ServeChannel, CarriesAPutAndAGetThenWaitsForThePeersClose) {
  auto shards = std::make_shared<testing::MemoryShards>();
  std::string shard(50'000, 's');
  // Sets every 13th byte to 'a' or 'n' in turn (i % 26 is 0 or 13), so that a swapped or shifted
  // piece is likely to show.
  for (std::size_t i = 0; i < shard.size(); i += 13) shard[i] = static_cast<char>('a' + i % 26);

  const Served put = channel_labelled("vortan/1");
  // 16,383 payload bytes and the type byte make a message of 16,384 bytes, the largest allowed.
  // The request line and the 50,000 shard bytes fill three of them and part of a fourth.
  queue_request(*put.channel, request_line(wire::Put{7, 2, shard.size()}) + shard, 16'383);
  put.channel->close_by_peer();
  EXPECT_EQ(serve(put, shards), 0u) << "a peer that closes at once ends the wait";
  EXPECT_EQ(put.channel->sent_payload(), wire::to_json_text(wire::Response::success()) + "\n");
  EXPECT_EQ(put.channel->sent.back(), framing::end_marker());
  EXPECT_EQ(put.channel->end_markers(), 1);
  EXPECT_EQ(shards->shard(7, 2), Bytes(shard.begin(), shard.end()));

  const Served get = channel_labelled("vortan/1");
  // Pieces of 5 bytes spread the JSON line over many messages, so it has to be put together before
  // it can be read.
  queue_request(*get.channel, request_line(wire::Get{7, 2, 0, std::nullopt}), 5);
  // After the end marker, neither another event nor more data may end the wait or be answered.
  get.channel->other_event();
  get.channel->receive(data_message("after the end"));
  EXPECT_EQ(serve(get, shards), 30u) << "a peer that keeps the channel open is waited for 30 seconds";
  const std::string payload = get.channel->sent_payload();
  ASSERT_GT(payload.size(), shard.size());
  // The response line stands before the shard and its length is not fixed here, so the shard is
  // compared from the end.
  EXPECT_EQ(payload.substr(payload.size() - shard.size()), shard);
  EXPECT_EQ(get.channel->sent.back(), framing::end_marker());
  EXPECT_EQ(get.channel->end_markers(), 1);
  for (const Bytes& message : get.channel->sent) EXPECT_LE(message.size(), framing::kMaxMessageBytes);
  EXPECT_EQ(get.activity->open(), 0u);
}

TEST(ServeChannel, AbandonsABrokenExchangeWithoutEndMarkerOrWait) {
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    bool close = true;
    bool fail_sends = false;
    std::uint64_t seconds = 0;
  };
  const std::string ping = request_line(wire::Ping{});
  // {2, 2} is an end marker that carries a byte, which decoding refuses. The last case has an
  // unfinished line and no close, so only the limit of 60 virtual seconds ends it; the others end
  // with no time passed.
  const std::vector<Case> cases = {
      {"malformed message", {data_message("{"), Bytes{2, 2}}},
      {"closed before the end marker", {data_message(ping)}},
      {"bad request line", {data_message("not json\n"), framing::end_marker()}},
      {"send fails", {data_message(ping), framing::end_marker()}, true, true},
      {"a caller silent for 60 seconds", {data_message("{\"t\":")}, false, false, 60},
  };
  for (const Case& c : cases) {
    const Served served = channel_labelled("vortan/1");
    served.channel->fail_sends = c.fail_sends;
    for (const Bytes& message : c.messages) served.channel->receive(message);
    if (c.close) served.channel->close_by_peer();
    EXPECT_EQ(serve(served, std::make_shared<testing::MemoryShards>()), c.seconds) << c.name;
    EXPECT_EQ(served.channel->end_markers(), 0) << c.name;
    EXPECT_EQ(served.activity->open(), 0u) << c.name;
  }
}

TEST(ServeChannel, CancelledMidExchangeLowersTheCount) {
  const Served served = channel_labelled("vortan/1");
  served.channel->receive(data_message("{\"t\""));
  auto clock = std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  auto run = [&]() -> Task<std::uint64_t> {
    // Ends after 5 virtual seconds, well before the 60 at which a silent caller is given up, so
    // the race is decided while serve_channel still waits for the rest of the line.
    auto during = [&]() -> Task<void> {
      co_await clock->sleep(std::chrono::seconds(5));
      EXPECT_EQ(served.activity->open(), 1u);
    };
    co_await runtime::race(serve_channel(served.channel, std::make_shared<testing::MemoryShards>(), served.activity,
                                         clock),
                           during());
    // Read once the race is over, so it shows that ending the unfinished serving task took the
    // count from 1 to 0.
    co_return served.activity->open();
  };
  EXPECT_EQ(runtime::block_on(run(), *clock), 0u);
  EXPECT_EQ(served.channel->end_markers(), 0);
}

TEST(ChannelActivity, CountsOpenChannelsAndIdleTimeBelowTheTrafficFloor) {
  using std::chrono::seconds;
  const auto start = std::chrono::steady_clock::now();
  ChannelActivity activity(start);
  // Without traffic, idle time counts from the time given to the constructor.
  EXPECT_EQ(activity.idle(start + seconds(3)), seconds(3));
  activity.closed(start);
  EXPECT_EQ(activity.open(), 0u) << "never below zero";
  // An open channel is no longer busy by being open.
  activity.opened(start + seconds(1));
  EXPECT_EQ(activity.open(), 1u);
  // Still 100 and not 99: opening at second 1 did not restart the idle time.
  EXPECT_EQ(activity.idle(start + seconds(100)), seconds(100));
  // A trickle under the floor in every window leaves the call idle.
  for (int at = 0; at < 100; at += 5) activity.moved(start + seconds(at), kCallFloorBytes / 3);
  EXPECT_EQ(activity.idle(start + seconds(100)), seconds(100));
  // The floor within one window makes it busy at that moment.
  activity.moved(start + seconds(101), kCallFloorBytes / 2);
  activity.moved(start + seconds(102), kCallFloorBytes / 2);
  EXPECT_EQ(activity.idle(start + seconds(102)), seconds(0));
  // 140 - 102 = 38: idle time now counts from the moment the floor was reached.
  EXPECT_EQ(activity.idle(start + seconds(140)), seconds(38));
  activity.closed(start + seconds(10));
  EXPECT_EQ(activity.open(), 0u);
}

}  // namespace
}  // namespace vortan::net::webrtc::call
