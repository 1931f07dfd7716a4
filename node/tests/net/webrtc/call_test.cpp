// The call driver over a scripted WebRTC stack on a virtual clock: what the caller is sent and in
// which order, what a failure before the answer sends, when a call ends, and how many data channels
// one call serves at once.
#include "net/webrtc/call.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <string>
#include <vector>

#include "base/runtime/bounded_queue.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "net/webrtc/signatures.hpp"
#include "support/memory_shards.hpp"

namespace vortan::net::webrtc::call {
namespace {

namespace asio = boost::asio;
using runtime::Task;
using namespace std::chrono_literals;

constexpr std::string_view kOffer = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
constexpr std::string_view kAnswer = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:data\r\n"
                                     "a=ice-ufrag:AbCd \r\na=mid:other\r\n";

IceCandidate stack_candidate(int n) {
  return IceCandidate{"candidate:" + std::to_string(n) + " 1 udp 1 10.0.0.1 5000 typ host", "0", 0, "stack", std::nullopt};
}

// Which stack operation fails, with the stack's text.
enum class Fails { Nothing, Open, RemoteOffer, CreateAnswer, LocalAnswer };

// A channel that the caller opened and never writes on; it closes when the driver closes it.
class SilentChannel final : public DataChannel {
 public:
  std::optional<std::string> label() const override { return std::string(kChannelLabel); }
  Task<void> send(std::vector<std::uint8_t>) override { co_return; }
  Task<ChannelEvent> next_event() override {
    co_await closed_.cancelled();
    co_return ChannelEvent{ChannelEvent::Kind::Closed, {}};
  }
  void close() noexcept override {
    closed_.cancel();
    closed = true;
  }
  bool closed = false;

 private:
  runtime::CancelToken closed_;
};

// A channel whose caller sends one byte of an endless request line every 50 seconds.
class DrippingChannel final : public DataChannel {
 public:
  explicit DrippingChannel(std::shared_ptr<const runtime::Clock> clock) : clock_(std::move(clock)) {}
  std::optional<std::string> label() const override { return std::string(kChannelLabel); }
  Task<void> send(std::vector<std::uint8_t>) override { co_return; }
  Task<ChannelEvent> next_event() override {
    co_await clock_->sleep(50s);
    co_return ChannelEvent{ChannelEvent::Kind::Message, {framing::kDataType, 'x'}};
  }
  void close() noexcept override {}

 private:
  std::shared_ptr<const runtime::Clock> clock_;
};

// A channel whose caller puts a long shard at 16 KiB a second, well above the traffic floor.
class BusyChannel final : public DataChannel {
 public:
  explicit BusyChannel(std::shared_ptr<const runtime::Clock> clock) : clock_(std::move(clock)) {}
  std::optional<std::string> label() const override { return std::string(kChannelLabel); }
  Task<void> send(std::vector<std::uint8_t>) override { co_return; }
  Task<ChannelEvent> next_event() override {
    std::vector<std::uint8_t> message{framing::kDataType};
    if (!started_) {
      started_ = true;
      const std::string line = R"({"op":"put","order":1,"slot":0,"len":1000000000})" "\n";
      message.insert(message.end(), line.begin(), line.end());
      co_return ChannelEvent{ChannelEvent::Kind::Message, std::move(message)};
    }
    co_await clock_->sleep(1s);
    message.resize(framing::kMaxMessageBytes, 'x');
    co_return ChannelEvent{ChannelEvent::Kind::Message, std::move(message)};
  }
  void close() noexcept override {}

 private:
  std::shared_ptr<const runtime::Clock> clock_;
  bool started_ = false;
};

// Everything a stack was asked to do, and the events the test reports through it.
struct StackRecord {
  Fails fails = Fails::Nothing;
  bool answer_has_mid = true;
  std::shared_ptr<PeerEvents> events;
  std::optional<PeerConfig> config;
  std::vector<std::string> remote_offers;
  std::vector<IceCandidate> remote_candidates;
  bool closed = false;
  bool answered = false;
  // Applied remote candidates at the moment the answer was set, to see that none comes earlier.
  std::size_t candidates_when_answered = 0;
};

class ScriptedConnection final : public PeerConnection {
 public:
  explicit ScriptedConnection(std::shared_ptr<StackRecord> record) : record_(std::move(record)) {}

  Task<void> set_remote_offer(std::string sdp) override {
    record_->remote_offers.push_back(sdp);
    if (record_->fails == Fails::RemoteOffer) throw NodeError::network("could not parse the SDP");
    // Gathering starts early on some stacks: this candidate comes before the answer exists.
    record_->events->local_candidate(stack_candidate(1));
    co_return;
  }
  Task<std::string> create_answer() override {
    if (record_->fails == Fails::CreateAnswer) throw NodeError::network("no answer");
    co_return record_->answer_has_mid ? std::string(kAnswer) : std::string("v=0\r\na=ice-ufrag:AbCd\r\n");
  }
  Task<void> set_local_answer(std::string) override {
    if (record_->fails == Fails::LocalAnswer) throw NodeError::network("refused");
    record_->candidates_when_answered = record_->remote_candidates.size();
    record_->answered = true;
    record_->events->local_candidate(stack_candidate(2));
    record_->events->gathering_complete();
    co_return;
  }
  Task<void> add_remote_candidate(const IceCandidate& candidate) override {
    record_->remote_candidates.push_back(candidate);
    co_return;
  }
  Task<void> close() override {
    record_->closed = true;
    record_->events->state_changed(PeerState::Closed);
    co_return;
  }

 private:
  std::shared_ptr<StackRecord> record_;
};

class ScriptedStack final : public WebRtcStack {
 public:
  explicit ScriptedStack(std::shared_ptr<StackRecord> record) : record_(std::move(record)) {}
  Task<std::shared_ptr<PeerConnection>> open(PeerConfig config, std::shared_ptr<PeerEvents> events) override {
    record_->config = std::move(config);
    record_->events = std::move(events);
    if (record_->fails == Fails::Open) throw NodeError::network("no sockets");
    co_return std::make_shared<ScriptedConnection>(record_);
  }

 private:
  std::shared_ptr<StackRecord> record_;
};

// One call on a virtual clock, with `script` run beside it from the call's start.
struct CallFixture {
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<StackRecord> record = std::make_shared<StackRecord>();
  std::shared_ptr<WebRtcShared> shared;
  std::optional<runtime::QueueReceiver<ProviderToServer>> outgoing;
  std::optional<runtime::QueueSender<CandidateValue>> candidates;
  std::vector<IceServer> ice_servers;
  // Queued for the call before it starts.
  std::vector<CandidateValue> early_candidates;
  // The seconds from the start to the end of the call.
  std::uint64_t lasted = 0;

  CallFixture()
      : shared(std::make_shared<WebRtcShared>(WebRtcShared{std::make_shared<testing::MemoryShards>(), {}, {},
                                                           runtime::CancelToken{}, NodeKey::generate(), clock, {}})) {}

  void run(const std::function<Task<void>(CallFixture&)>& script = {}) {
    auto [out_sender, out_receiver] = runtime::make_bounded_queue<ProviderToServer>(kOutgoingQueueMessages);
    auto [candidate_sender, candidate_receiver] = runtime::make_bounded_queue<CandidateValue>(kCandidateQueueItems);
    outgoing.emplace(std::move(out_receiver));
    candidates.emplace(std::move(candidate_sender));
    for (const auto& value : early_candidates) candidates->push(value);
    CallStart start{std::string(kOffer), ice_servers, SessionId{{1}}, CallId{{2}}, shared, std::move(out_sender),
                    std::move(candidate_receiver), shared->calls.token()};
    const std::uint64_t began = clock->now();
    runtime::block_on(both(std::move(start), script), *clock);
    lasted = clock->now() - began;
  }

  Task<void> both(CallStart start, std::function<Task<void>(CallFixture&)> script) {
    if (script) asio::co_spawn(co_await asio::this_coro::executor, script(*this), asio::detached);
    co_await run_call(std::move(start), std::make_shared<ScriptedStack>(record));
  }

  std::vector<ProviderToServer> sent() {
    std::vector<ProviderToServer> messages;
    while (auto message = outgoing->try_receive()) messages.push_back(std::move(*message));
    return messages;
  }
};

// The kinds of the messages in order: "answer", "candidate", "null", "error".
std::vector<std::string> kinds_of(const std::vector<ProviderToServer>& messages) {
  std::vector<std::string> kinds;
  for (const auto& message : messages) {
    if (std::holds_alternative<provider::Answer>(message)) kinds.emplace_back("answer");
    if (std::holds_alternative<provider::Error>(message)) kinds.emplace_back("error");
    if (const auto* candidate = std::get_if<provider::Candidate>(&message)) {
      kinds.emplace_back(candidate->candidate ? "candidate" : "null");
    }
  }
  return kinds;
}

// Until the call has set its answer, without moving the clock.
Task<void> answered(CallFixture& fixture) {
  while (!fixture.record->answered) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

Task<void> connect_after(CallFixture& fixture, runtime::Duration after) {
  co_await answered(fixture);
  co_await fixture.clock->sleep(after);
  fixture.record->events->state_changed(PeerState::Connected);
}

TEST(CallDriver, SendsTheSignedAnswerFirstThenItsCandidatesWithTheAnswersIds) {
  for (const bool answer_has_mid : {true, false}) {
    CallFixture fixture;
    fixture.record->answer_has_mid = answer_has_mid;
    fixture.run();
    const auto messages = fixture.sent();
    ASSERT_EQ(kinds_of(messages), (std::vector<std::string>{"answer", "candidate", "candidate", "null"}));
    const auto& answer = std::get<provider::Answer>(messages[0]);
    EXPECT_EQ(answer.sig, sign_answer(fixture.shared->key, CallId{{2}}, kOffer, answer.sdp));
    EXPECT_EQ(answer.to, SessionId{{1}});
    EXPECT_EQ(fixture.record->remote_offers, std::vector<std::string>{std::string(kOffer)});
    // Reported before the answer existed: the stack's own ids.
    EXPECT_EQ(std::get<provider::Candidate>(messages[1]).candidate, stack_candidate(1));
    // Reported after: the answer's first mid and its ufrag, none for a missing line.
    IceCandidate later = stack_candidate(2);
    later.sdp_mid = answer_has_mid ? std::optional<std::string>("data") : std::nullopt;
    later.username_fragment = "AbCd";
    EXPECT_EQ(std::get<provider::Candidate>(messages[2]).candidate, later);
    // Nobody connected: closed at the first tick past 60 seconds.
    EXPECT_EQ(fixture.lasted, 65u);
    EXPECT_TRUE(fixture.record->closed);
  }
}

TEST(CallDriver, AFailureBeforeTheAnswerSendsOneErrorAndNothingElse) {
  struct Case {
    Fails fails;
    SignalErrorCode code;
    std::string message;
  };
  for (const Case& row : std::vector<Case>{{Fails::Open, SignalErrorCode::Internal, "WebRTC: no sockets."},
                                           {Fails::RemoteOffer, SignalErrorCode::BadRequest, "WebRTC: could not parse the SDP."},
                                           {Fails::CreateAnswer, SignalErrorCode::Internal, "WebRTC: no answer."},
                                           {Fails::LocalAnswer, SignalErrorCode::Internal, "WebRTC: refused."}}) {
    CallFixture fixture;
    fixture.record->fails = row.fails;
    fixture.run();
    const auto messages = fixture.sent();
    ASSERT_EQ(messages.size(), 1u) << row.message;
    EXPECT_EQ(std::get<provider::Error>(messages[0]),
              (provider::Error{SessionId{{1}}, CallId{{2}}, row.code, row.message}));
    EXPECT_FALSE(fixture.record->closed) << row.message;
    EXPECT_EQ(fixture.lasted, 0u);
    EXPECT_EQ(fixture.shared->calls.count(), 0u);
  }
}

TEST(CallDriver, EndsAtTheConnectAndIdleLimitsAtTheirTicks) {
  struct Case {
    std::string name;
    std::optional<runtime::Duration> connect_at;
    std::uint64_t lasted;
  };
  for (const Case& row : std::vector<Case>{
           {"never connects", std::nullopt, 65},
           // Connected in time; idle from the call's start, closed at the first tick past 300 s.
           {"connects at 59 s", 59s, 305},
           {"connects at once", 0s, 305},
           // The same instant as a tick: the change is seen whichever wake is handled first.
           {"connects on a tick", 10s, 305},
       }) {
    CallFixture fixture;
    fixture.run([&](CallFixture& f) -> Task<void> {
      if (row.connect_at) co_await connect_after(f, *row.connect_at);
    });
    EXPECT_EQ(fixture.lasted, row.lasted) << row.name;
    EXPECT_TRUE(fixture.record->closed) << row.name;
  }
}

TEST(CallDriver, AChannelBelowTheTrafficFloorDoesNotKeepTheCallOpen) {
  // One byte every 50 s on an open channel: idle all the same, closed at the first tick past 300 s.
  CallFixture trickled;
  trickled.run([&](CallFixture& f) -> Task<void> {
    co_await answered(f);
    f.record->events->state_changed(PeerState::Connected);
    f.record->events->data_channel(std::make_shared<DrippingChannel>(f.clock));
  });
  EXPECT_EQ(trickled.lasted, 305u);
  EXPECT_TRUE(trickled.record->closed);
  EXPECT_EQ(trickled.shared->serving.count(), 0u);

  // A channel that carries data keeps the call open until the stop signal.
  CallFixture busy;
  busy.run([&](CallFixture& f) -> Task<void> {
    co_await answered(f);
    f.record->events->state_changed(PeerState::Connected);
    f.record->events->data_channel(std::make_shared<BusyChannel>(f.clock));
    co_await f.clock->sleep(400s);
    EXPECT_FALSE(f.record->closed);
    EXPECT_EQ(f.shared->serving.count(), 1u);
    f.shared->cancel.cancel();
  });
  EXPECT_EQ(busy.lasted, 400u);
  EXPECT_TRUE(busy.record->closed);
  EXPECT_EQ(busy.shared->serving.count(), 0u);
}

TEST(CallDriver, AFailedOrClosedConnectionEndsTheCallAtOnce) {
  for (const PeerState state : {PeerState::Failed, PeerState::Closed}) {
    CallFixture fixture;
    fixture.run([state](CallFixture& f) -> Task<void> {
      co_await connect_after(f, 10s);
      co_await f.clock->sleep(1s);
      // Disconnected alone does not end a connected call.
      f.record->events->state_changed(PeerState::Disconnected);
      co_await f.clock->sleep(19s);
      f.record->events->state_changed(state);
    });
    EXPECT_EQ(fixture.lasted, 30u);
    EXPECT_TRUE(fixture.record->closed);
  }
}

TEST(CallDriver, AppliesTheCallersCandidatesAfterTheAnswerAndSkipsEmptyOnes) {
  CallFixture fixture;
  // Queued before the call starts, so before its answer.
  fixture.early_candidates = {
      R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 4000 typ host","sdpMid":"0","sdpMLineIndex":0})",
      std::nullopt, R"({"candidate":""})", R"({"sdpMid":"0"})", R"("not a record")",
      R"({"candidate":"candidate:2 1 udp 1 127.0.0.1 4001 typ host"})"};
  fixture.run([](CallFixture& f) -> Task<void> {
    co_await connect_after(f, 1s);
    f.candidates.reset();
    co_await f.clock->sleep(10s);
    f.shared->cancel.cancel();
  });
  ASSERT_EQ(fixture.record->remote_candidates.size(), 2u);
  EXPECT_EQ(fixture.record->remote_candidates[0].sdp_mid, "0");
  EXPECT_EQ(fixture.record->remote_candidates[1].candidate, "candidate:2 1 udp 1 127.0.0.1 4001 typ host");
  EXPECT_EQ(fixture.record->candidates_when_answered, 0u);
  // A closed candidate queue does not end the call: the stop signal did, 11 s in.
  EXPECT_EQ(fixture.lasted, 11u);
}

TEST(CallDriver, ServesAtMostFourChannelsAtOnceAndClosesTheRestAtOnce) {
  CallFixture fixture;
  std::vector<std::shared_ptr<SilentChannel>> channels;
  fixture.run([&](CallFixture& f) -> Task<void> {
    co_await answered(f);
    f.record->events->state_changed(PeerState::Connected);
    // A hostile caller opens channels and never writes on them.
    for (int i = 0; i < 7; ++i) {
      channels.push_back(std::make_shared<SilentChannel>());
      f.record->events->data_channel(channels.back());
    }
    co_await f.clock->sleep(1s);
    std::vector<bool> closed;
    for (const auto& channel : channels) closed.push_back(channel->closed);
    EXPECT_EQ(closed, (std::vector<bool>{false, false, false, false, true, true, true}));
    EXPECT_EQ(f.shared->serving.count(), 4u);
    // Their silence ends their exchanges; a slot freed serves a new channel.
    co_await f.clock->sleep(kExchangeSilenceLimit);
    EXPECT_EQ(f.shared->serving.count(), 0u);
    channels.push_back(std::make_shared<SilentChannel>());
    f.record->events->data_channel(channels.back());
    co_await f.clock->sleep(1s);
    EXPECT_FALSE(channels.back()->closed);
    EXPECT_EQ(f.shared->serving.count(), 1u);
    f.shared->cancel.cancel();
  });
  for (const auto& channel : channels) EXPECT_TRUE(channel->closed);
  EXPECT_EQ(fixture.shared->serving.count(), 0u);
}

}  // namespace
}  // namespace vortan::net::webrtc::call
