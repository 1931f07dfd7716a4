/*
 * Drives session::connect against a SignalServer whose text commands make it send offers, fall
 * silent or close, and whose recorded events show what the session sent. RunningSession spawns the
 * session on the fixture's runtime and turns its outcome into a return value or an error text.
 * HeldCalls supplies the call driver: it parks the coroutine of a started call until a test
 * releases it or admission evicts it, which lets tests hold the call table at its limit. Tests
 * wait for a server event or a counter before the next step, because session, server and test run
 * concurrently.
 */
#include "net/webrtc/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "net/webrtc/signatures.hpp"
#include "support/peer_exchanges.hpp"
#include "support/relay_server.hpp"
#include "support/signal_server.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::net::webrtc {
namespace {

using runtime::Task;
using testing::SignalServer;
using namespace std::chrono_literals;

// The calls a session started, held open until the test lets one go.
class HeldCalls {
 public:
  // With `drain`, a call let go reads its queued candidates until its session has ended.
  explicit HeldCalls(bool drain = false) : drain_(drain) {}
  // Lets every call go and waits until each has left its coroutine, which refers to this record.
  ~HeldCalls() {
    // started() is read again on each pass, so a call that starts while this loop runs is let go
    // as well.
    for (std::size_t i = 0; i < started(); ++i) release(i);
    testing::eventually([this] {
      std::lock_guard lock(mutex_);
      return finished_ == calls_.size();
    });
  }
  HeldCalls(const HeldCalls&) = delete;
  HeldCalls& operator=(const HeldCalls&) = delete;

  struct Call {
    SessionId from;
    CallId call;
    std::string offer_sdp;
    runtime::CancelToken release;
    std::vector<CandidateValue> candidates;  // read once the call is let go
    bool ended = false;
  };

  CallDriver driver() {
    // A plain lambda that passes `this` on as an argument: parameters are copied into the
    // coroutine frame, whereas the captures of a coroutine lambda live in the closure and would
    // dangle if that were gone at resumption.
    return [this](CallStart start) { return hold(this, std::move(start)); };
  }

  std::size_t started() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::size_t ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  void release(std::size_t index) {
    std::lock_guard lock(mutex_);
    calls_.at(index).release.cancel();
  }
  // Returns a copy, since a call starting on another thread may grow the vector and move its
  // elements.
  Call at(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return calls_.at(index);
  }

 private:
  // Holds the call until it is let go, then takes the candidates queued for it until the session
  // that feeds them has ended.
  static Task<void> hold(HeldCalls* self, CallStart start) {
    runtime::CancelToken release;
    std::size_t index = 0;
    {
      // The lock ends with this block: a coroutine may resume on another thread, and a std::mutex
      // has to be unlocked by the thread that locked it. Index and insertion share one lock, so
      // two calls starting together cannot take the same position.
      std::lock_guard lock(self->mutex_);
      index = self->calls_.size();
      self->calls_.push_back(Call{start.to, start.call, start.offer_sdp, release, {}, false});
    }
    // Released by the test, or evicted by the node's admission.
    if (start.slot) {
      co_await runtime::race(release.cancelled(), start.slot->cancel.cancelled());
    } else {
      co_await release.cancelled();
    }
    {
      std::lock_guard lock(self->mutex_);
      ++self->ended_;
      self->calls_[index].ended = true;
    }
    if (self->drain_) {
      // The loop tests the outer optional, which is empty once the queue is closed. A candidate
      // that is itself nullopt still counts as an item and is stored.
      while (auto value = co_await start.candidates.receive()) {
        std::lock_guard lock(self->mutex_);
        self->calls_[index].candidates.push_back(std::move(*value));
      }
    }
    // The last step that touches the record: the destructor waits for this count and may then free
    // it.
    std::lock_guard lock(self->mutex_);
    ++self->finished_;
  }

  mutable std::mutex mutex_;  // guards `calls_` and `ended_`
  std::vector<Call> calls_;
  std::size_t ended_ = 0;
  // Separate from ended_, because a draining call has ended but still writes to its record.
  // Changed under mutex_ as well.
  std::size_t finished_ = 0;  // calls whose coroutine has let go of this record
  bool drain_ = false;
};

// Builds the state a session needs, with a fresh node key per call. No test here cancels the token
// in it, so sessions end through the server, an error or stop().
std::shared_ptr<const WebRtcShared> make_shared_state(std::shared_ptr<const runtime::Clock> clock, CallDriver driver = {}) {
  // Without a driver, a call finishes as soon as it starts. The return type is spelled out because
  // a coroutine's cannot be deduced.
  if (!driver) driver = [](CallStart) -> Task<void> { co_return; };
  return std::make_shared<const WebRtcShared>(WebRtcShared{nullptr, {}, {}, runtime::CancelToken{}, NodeKey::generate(),
                                                           std::move(clock), std::move(driver)});
}

// A session running on the runtime, and its result once it has ended.
class RunningSession {
 public:
  // The session is spawned at construction and runs while the test goes on, so whatever it reads
  // at its start, such as an environment variable, has to be in place before.
  RunningSession(runtime::Runtime& runtime, std::string url, std::shared_ptr<const WebRtcShared> shared)
      : runtime_(runtime), job_(runtime::spawn_job(runtime.executor(), session::connect(std::move(url), {}, shared))) {}

  bool finished() const { return job_.is_finished(); }
  // Blocks the test's thread. An exception that ended the session is rethrown here, which error()
  // builds on.
  session::SessionEnd end() { return runtime_.block_on(job_.join()); }
  // The session's error text; fails the test when it ended otherwise.
  std::string error() {
    try {
      end();
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Network);
      return error.text();
    }
    ADD_FAILURE() << "the session did not fail";
    return {};
  }
  void stop() { job_.abort(); }

 private:
  runtime::Runtime& runtime_;
  runtime::JoinHandle<session::SessionEnd> job_;
};

SignalServer::Options with_first(std::string message) {
  SignalServer::Options options;
  options.first = std::move(message);
  return options;
}

SignalServer::Options with_reply(std::string message) {
  SignalServer::Options options;
  options.reply = std::move(message);
  return options;
}

SignalServer::Options with_handshake(std::string mode) {
  SignalServer::Options options;
  options.handshake = std::move(mode);
  return options;
}

std::string provider_messages_text(const SignalServer& server) {
  std::string all;
  for (const auto& event : server.events("message")) all += event.at("message").dump() + "\n";
  return all;
}

// gtest builds a new fixture for each test and destroys it after the test's locals, so the runtime
// is still there while ~HeldCalls waits for coroutines that run on it.
class SignalSessionTest : public ::testing::Test {
 protected:
  runtime::Runtime runtime{2};
  std::shared_ptr<const runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
};

TEST_F(SignalSessionTest, HandshakeProvesTheNodeKeyAndPingsRightAfterReady) {
  SignalServer server;
  const auto shared = make_shared_state(clock);
  RunningSession session(runtime, server.url("/signal?region=eu"), shared);
  ASSERT_TRUE(server.wait_for_count("ready", 1));
  const auto connected = server.events("connected");
  ASSERT_EQ(connected.size(), 1u);
  // The URL already has a query, so the role is added with `&`; the path and the existing
  // parameter stay as they were.
  EXPECT_EQ(connected[0].at("url"), "/signal?region=eu&role=provider");
  const auto hello = server.events("hello").at(0);
  EXPECT_TRUE(hello.at("ok").get<bool>());
  EXPECT_EQ(hello.at("node_id"), to_hex(std::span<const std::uint8_t>(shared->key.public_key())));
  EXPECT_EQ(hello.at("keys"), nlohmann::json::parse(R"(["t","node_id","sig"])"));
  // The first ping goes out at once, long before the 20-second tick.
  EXPECT_TRUE(server.wait_for_count("ping", 1, 3s));
  EXPECT_FALSE(session.finished());
  session.stop();
}

TEST_F(SignalSessionTest, HowTheServerEndsAnEstablishedSession) {
  struct Case {
    const char* name;
    std::string command;
    bool replaced;
  };
  // Of these endings, close code 4000 alone reports a replacement. The others are normal as well:
  // end() would throw if one of them were treated as an error.
  const std::vector<Case> cases = {
      {"close 4000", "close 4000", true},
      {"close 1000", "close 1000", false},
      {"close without a code", "close none", false},
      {"end of stream", "close 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalServer server;
    RunningSession session(runtime, server.url(), make_shared_state(clock));
    // The command has to wait for ready, since a close during the handshake is an error and not a
    // SessionEnd.
    ASSERT_TRUE(server.wait_for_count("ready", 1));
    server.command(c.command);
    EXPECT_EQ(session.end(), session::SessionEnd{c.replaced});
  }
}

TEST_F(SignalSessionTest, EveryHandshakeFailureHasItsDetail) {
  const std::string error_message = R"({"t":"error","code":"bad_request","message":"node key refused"})";
  const std::string offer = R"({"t":"offer","from":"00000000000000000000000000000001","call":"00000000000000000000000000000002","sdp":"v=0"})";
  struct Case {
    const char* name;
    SignalServer::Options options;
    std::string detail;
  };
  // The same error message reads differently by stage. While the session waits for a challenge, an
  // error is an unexpected message and is printed whole; after the hello, just its `message` text
  // is passed on, with a full stop added.
  const std::vector<Case> cases = {
      {"error in place of the challenge", with_first(error_message),
       R"(Signaling: expected a challenge, got Error { call: None, code: BadRequest, message: "node key refused" }.)"},
      {"ready in place of the challenge", with_first(R"({"t":"ready"})"), "Signaling: expected a challenge, got Ready."},
      {"error in reply to the hello", with_reply(error_message), "Signaling: node key refused."},
      {"offer in reply to the hello", with_reply(offer),
       "Signaling: expected ready, got Offer { from: SessionId(00000000000000000000000000000001), call: "
       "CallId(00000000000000000000000000000002), sdp: \"v=0\" }."},
      {"closed during the handshake", with_handshake("close"), "Signaling: the server closed the session."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalServer server(c.options);
    RunningSession session(runtime, server.url(), make_shared_state(clock));
    EXPECT_EQ(session.error(), c.detail);
  }
  SignalServer garbage(with_first("not json"));
  RunningSession unparsed(runtime, garbage.url(), make_shared_state(clock));
  const std::string unparsed_error = unparsed.error();
  EXPECT_TRUE(unparsed_error.starts_with("Signaling: ")) << unparsed_error;
  EXPECT_NE(unparsed_error.find("line 1"), std::string::npos) << unparsed_error;
}

TEST_F(SignalSessionTest, AServerThatSendsNoChallengeIsLeftAfterTenSeconds) {
  SignalServer server(with_handshake("silent"));
  // The fixture's clock is the system clock, so this test really waits. It checks the error text,
  // not the length of the wait.
  RunningSession session(runtime, server.url(), make_shared_state(clock));
  EXPECT_EQ(session.error(), "Signaling: no challenge.");
}

TEST_F(SignalSessionTest, AServerThatDoesNotReplyToTheHelloIsLeftAfterTenSeconds) {
  SignalServer server(with_handshake("no-reply"));
  RunningSession session(runtime, server.url(), make_shared_state(clock));
  EXPECT_EQ(session.error(), "Signaling: no reply to hello.");
}

TEST_F(SignalSessionTest, UrlsThatCannotBeOpened) {
  boost::asio::io_context context;
  // Port 0 lets the system pick a free port. The number is read before the close, because a closed
  // acceptor has no local endpoint, and once it is closed nothing listens there, so the connection
  // is refused.
  boost::asio::ip::tcp::acceptor closed(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  RunningSession refused(runtime, "ws://127.0.0.1:" + std::to_string(port) + "/", make_shared_state(clock));
  EXPECT_EQ(refused.error(), "Signaling: Connection refused.");
  RunningSession not_a_url(runtime, "ws://[::1/", make_shared_state(clock));
  EXPECT_EQ(not_a_url.error(), "Signaling: invalid IPv6 address.");
}

TEST_F(SignalSessionTest, AServerThatNeverUpgradesTimesOutAfterFifteenSeconds) {
  // Listening but never accepting: the system completes the TCP handshake and nothing answers.
  boost::asio::io_context context;
  // Has to stay open for the whole test; closing it would turn the timeout into a refusal.
  boost::asio::ip::tcp::acceptor silent(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto began = std::chrono::steady_clock::now();
  RunningSession session(runtime, "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/",
                         make_shared_state(clock));
  EXPECT_EQ(session.error(), "Signaling: connection timed out.");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 14s);
}

TEST_F(SignalSessionTest, WssIsCheckedAgainstTheTrustedCertificates) {
  const testing::TempDir folder;
  const auto files = testing::make_localhost_certificate(folder.path());
  SignalServer::Options over_tls;
  over_tls.tls = files;
  SignalServer server(over_tls);
  {
    RunningSession untrusted(runtime, server.url(), make_shared_state(clock));
    const std::string error = untrusted.error();
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
  }
  ::setenv("SSL_CERT_FILE", files.certificate.c_str(), 1);
  // OpenSSL takes its default trusted certificates from SSL_CERT_FILE, so the variable is set
  // before this session starts and removed after the wait for ready, when the TLS handshake is
  // over.
  RunningSession trusted(runtime, server.url(), make_shared_state(clock));
  // Kept in a variable, because an ASSERT here would return before the unsetenv and leave the
  // setting to later tests.
  const bool ready = server.wait_for_count("ready", 1);
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(ready);
  server.command("close 1000");
  EXPECT_EQ(trusted.end(), session::SessionEnd{false});
}

TEST_F(SignalSessionTest, ASilentServerIsDroppedAtTheFirstTickAfterAMinute) {
  auto virtual_clock = std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  SignalServer server;
  RunningSession session(runtime, server.url(), make_shared_state(virtual_clock));
  ASSERT_TRUE(server.wait_for_count("ping", 1));
  // Pings answered: the session outlives 80 seconds.
  for (std::size_t tick = 2; tick <= 4; ++tick) {
    // The session must already be asleep: a sleep begun after the advance would count from the new
    // time, and the tick would not come.
    ASSERT_TRUE(testing::eventually([&] { return virtual_clock->sleepers() > 0; }));
    virtual_clock->advance(20s);
    ASSERT_TRUE(server.wait_for_count("ping", tick));
  }
  EXPECT_FALSE(session.finished());
  // Pings unanswered and nothing else arriving: dropped after 60 to 80 seconds of silence.
  // The pong of the last ping is in before the server falls silent.
  std::this_thread::sleep_for(200ms);
  server.command("mute");
  ASSERT_TRUE(testing::eventually([&] { return virtual_clock->sleepers() > 0; }));
  virtual_clock->advance(20s);
  ASSERT_TRUE(server.wait_for_count("ping", 5));
  ASSERT_TRUE(testing::eventually([&] { return virtual_clock->sleepers() > 0; }));
  virtual_clock->advance(20s);
  ASSERT_TRUE(server.wait_for_count("ping", 6));
  EXPECT_FALSE(session.finished());
  ASSERT_TRUE(testing::eventually([&] { return virtual_clock->sleepers() > 0; }));
  // The last pong is from second 60. The ticks at 80 and 100 saw 20 and 40 seconds of silence and
  // sent a ping; the clock now stands at 121, so the silence is 61 seconds, just over a minute,
  // and the session ends.
  virtual_clock->advance(21s);
  EXPECT_EQ(session.error(), "Signaling: the server stopped answering.");
}

TEST_F(SignalSessionTest, SixtyFourCallsInFlightAndTheNextOfferRefused) {
  HeldCalls calls;
  const auto shared = make_shared_state(clock, calls.driver());
  SignalServer server;
  RunningSession session(runtime, server.url(), shared);
  ASSERT_TRUE(server.wait_for_count("ready", 1));
  server.command("offers 65");
  ASSERT_TRUE(server.wait_for_count("message", 1));
  ASSERT_TRUE(testing::eventually([&] { return calls.started() == kMaxCalls; }));
  // Hex 41 is 65: the refusal goes to the last of the 65 offers, while the first 64 are running.
  const auto refusal = server.events("message").at(0).at("message");
  EXPECT_EQ(refusal, nlohmann::json::parse(R"({"t":"error","to":"00000000000000000000000000000041",)"
                                           R"("call":"00000000000000000000000000000041","code":"internal",)"
                                           R"("message":"This provider has too many open connections; try again later."})"));
  EXPECT_EQ(shared->calls.count(), kMaxCalls);
  EXPECT_EQ(calls.at(0).offer_sdp, "v=0 offer 1");

  // A second offer of a running call starts nothing and is not answered.
  const auto first = calls.at(0);
  const std::string again = R"({"t":"offer","from":")" + to_hex(first.from) + R"(","call":")" + to_hex(first.call) +
                            R"(","sdp":"v=0 again"})";
  server.command("send " + again);
  // One call ends: the next offer is admitted.
  calls.release(1);
  // The release just wakes the coroutine; the place is free when the count drops. An offer sent
  // sooner could be refused.
  ASSERT_TRUE(testing::eventually([&] { return shared->calls.count() == kMaxCalls - 1; }));
  server.command("offers 1");
  ASSERT_TRUE(testing::eventually([&] { return calls.started() == kMaxCalls + 1; }));
  // Offer numbers go on across commands: 1 to 64 were admitted and 65 was refused, so the newcomer
  // is 66, at index 64. Had the repeated offer started a call, "v=0 again" would stand here.
  EXPECT_EQ(calls.at(kMaxCalls).offer_sdp, "v=0 offer 66");
  EXPECT_EQ(server.events("message").size(), 1u) << provider_messages_text(server);
  session.stop();
  for (std::size_t i = 0; i <= kMaxCalls; ++i) calls.release(i);
}

TEST_F(SignalSessionTest, OneCallerCannotTakeEveryCallAndAnEndedCallCanStartAgain) {
  HeldCalls calls;
  const auto shared = make_shared_state(clock, calls.driver());
  SignalServer server;
  RunningSession session(runtime, server.url(), shared);
  ASSERT_TRUE(server.wait_for_count("ready", 1));
  const std::string caller = "0000000000000000000000000000abcd";
  server.command("offers " + std::to_string(kMaxCallsPerCaller + 1) + " " + caller);
  ASSERT_TRUE(server.wait_for_count("message", 1));
  ASSERT_TRUE(testing::eventually([&] { return calls.started() == kMaxCallsPerCaller; }));
  const auto refusal = server.events("message").at(0).at("message");
  EXPECT_EQ(refusal.at("to"), caller);
  EXPECT_EQ(refusal.at("code"), "internal");
  // Another caller is still admitted.
  server.command("offers 1");
  ASSERT_TRUE(testing::eventually([&] { return calls.started() == kMaxCallsPerCaller + 1; }));

  // After a call has ended, the same caller and call id start a new call.
  const auto first = calls.at(0);
  calls.release(0);
  // The old call must have left the table, since an offer for a running call is dropped without an
  // answer. With a limit of 8, 9 calls were running, 8 are left, and the offer below is the 10th
  // start.
  ASSERT_TRUE(testing::eventually([&] { return shared->calls.count() == kMaxCallsPerCaller; }));
  server.command("send " + std::string(R"({"t":"offer","from":")") + to_hex(first.from) + R"(","call":")" +
                 to_hex(first.call) + R"(","sdp":"v=0 again"})");
  ASSERT_TRUE(testing::eventually([&] { return calls.started() == kMaxCallsPerCaller + 2; }));
  EXPECT_EQ(calls.at(kMaxCallsPerCaller + 1).offer_sdp, "v=0 again");
  session.stop();
  for (std::size_t i = 0; i < calls.started(); ++i) calls.release(i);
}

TEST_F(SignalSessionTest, CallersHoldingEveryCallMakeRoomForFreshCallers) {
  auto virtual_clock = std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  HeldCalls calls;
  const auto shared = make_shared_state(virtual_clock, calls.driver());
  SignalServer server;
  RunningSession session(runtime, server.url(), shared);
  ASSERT_TRUE(server.wait_for_count("ready", 1));
  // The attacker at its full allowance: 8 sessions at the signalling server, 8 calls each, none of
  // them carrying anything near the traffic floor (a trickle, as far as the admission can tell).
  const auto attacker = [](std::size_t i) {
    // Replaces the last hex digit, so i must stay below 10; here it runs from 0 to 7.
    std::string id = "0000000000000000000000000000a000";
    id.back() = static_cast<char>('0' + i);
    return id;
  };
  for (std::size_t i = 0; i < kMaxCalls / kMaxCallsPerCaller; ++i) {
    server.command("offers " + std::to_string(kMaxCallsPerCaller) + " " + attacker(i));
  }
  ASSERT_TRUE(testing::eventually([&] { return calls.started() == kMaxCalls; }));
  // Within the first window every call is young: a newcomer is refused and told to try again.
  server.command("offers 1");
  ASSERT_TRUE(server.wait_for_count("message", 1));
  EXPECT_EQ(server.events("message").at(0).at("message").at("message"), std::string(kTooManyCallsMessage));
  // A window later the trickling calls are idle, and each fresh caller gets in at once.
  virtual_clock->advance(call::kCallWindow + 1s);
  constexpr std::size_t kHonest = 25;
  std::size_t admitted = 0;
  std::chrono::steady_clock::duration slowest{};
  for (std::size_t i = 0; i < kHonest; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    server.command("offers 1");
    // started() counts evicted calls too, so the goal grows by one per newcomer: 65 for the first,
    // 89 for the last.
    if (testing::eventually([&] { return calls.started() == kMaxCalls + 1 + i; }, 5s)) ++admitted;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
  }
  std::cout << "fresh callers admitted " << admitted << " of " << kHonest << ", slowest "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
  EXPECT_EQ(admitted, kHonest);
  EXPECT_LT(slowest, 2s);
  EXPECT_EQ(server.events("message").size(), 1u) << provider_messages_text(server);
  // Every newcomer pushed out one of the attacker's calls, which ended at once.
  EXPECT_TRUE(testing::eventually([&] { return calls.ended() == kHonest; }, 2s)) << calls.ended();
  // The newcomers are at index 64 onwards: eviction must take the idle calls and not one that was
  // just admitted.
  for (std::size_t i = kMaxCalls; i < calls.started(); ++i) EXPECT_FALSE(calls.at(i).ended) << i;
  EXPECT_EQ(shared->admission->evictions(), kHonest);
  EXPECT_TRUE(testing::eventually([&] { return shared->calls.count() == kMaxCalls; }, 2s)) << shared->calls.count();
  session.stop();
  for (std::size_t i = 0; i < calls.started(); ++i) calls.release(i);
}

TEST_F(SignalSessionTest, CandidatesReachTheirCallAndAFloodIsCapped) {
  HeldCalls calls(true);
  const auto shared = make_shared_state(clock, calls.driver());
  SignalServer server;
  RunningSession session(runtime, server.url(), shared);
  ASSERT_TRUE(server.wait_for_count("ready", 1));
  server.command("offers 2");
  ASSERT_TRUE(testing::eventually([&] { return calls.started() == 2; }));
  const auto target = calls.at(0);
  const std::string ids = R"("from":")" + to_hex(target.from) + R"(","call":")" + to_hex(target.call) + R"(")";
  server.command("send " + std::string(R"({"t":"candidate",)") + ids + R"(,"candidate":{"candidate":"a=1"}})");
  // A candidate message without its `candidate` field is an item of its own and arrives as
  // nullopt.
  server.command("send " + std::string(R"({"t":"candidate",)") + ids + "}");
  // Unknown calls, and text that is no message, are dropped and the session goes on.
  server.command(R"(send {"t":"candidate","from":"000000000000000000000000000000ff","call":"000000000000000000000000000000ff"})");
  server.command("send {\"t\":\"nonsense\"}");
  // The call is still held, so nothing empties its queue. Two items are in it already, so the
  // numbers from kCandidateQueueItems - 2 on find it full and are dropped.
  for (std::size_t i = 0; i < kCandidateQueueItems + 50; ++i) {
    server.command("send " + std::string(R"({"t":"candidate",)") + ids + R"(,"candidate":)" + std::to_string(i) + "}");
  }
  // Sent last on the same connection, so a session that ends on it has read the candidates sent
  // before.
  server.command("close 1000");
  EXPECT_EQ(session.end(), session::SessionEnd{false});
  // Released after the session's end: a call reading earlier would make room during the flood and
  // the cap could not be seen. The end of the session also closes the queue, which ends the drain.
  calls.release(0);
  calls.release(1);
  ASSERT_TRUE(testing::eventually([&] { return shared->calls.count() == 0; }));
  const auto received = calls.at(0).candidates;
  ASSERT_EQ(received.size(), kCandidateQueueItems);
  EXPECT_EQ(received[0], std::optional<std::string>(R"({"candidate":"a=1"})"));
  EXPECT_EQ(received[1], std::nullopt);
  EXPECT_EQ(received[2], std::optional<std::string>("0"));
  EXPECT_TRUE(calls.at(1).candidates.empty());
}

}  // namespace
}  // namespace vortan::net::webrtc
