#include "app/forwarding_handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/runtime/runtime.hpp"
#include "base/runtime/watch.hpp"
#include "net/pipe.hpp"
#include "support/streams.hpp"

namespace vortan::app {
namespace {

using net::ByteReader;
using net::Pipe;
using net::SegmentReply;
using net::ShardHandler;
using net::ShardReply;
using net::wire::ReadAuth;
using runtime::Task;
namespace asio = boost::asio;

// A hosting side that tells who answered through the lengths and texts it gives, and whose gets
// can be held until the test lets them go.
class MarkedHandler final : public ShardHandler {
 public:
  explicit MarkedHandler(std::uint64_t mark) : mark_(mark) {}

  std::vector<std::string> calls;
  bool hold_gets = false;
  bool get_started = false;
  // When set, put throws a copy of it; the other requests ignore it.
  std::optional<NodeError> refusal;

  // The gate keeps its value, so a get that arrives after the release finds it open and does not
  // wait.
  void release() { gate_.send(true); }

  Task<void> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, ByteReader&) override {
    // Recorded before the refusal is thrown, so a refused put still shows in the calls.
    calls.push_back("put " + std::to_string(order) + " " + std::to_string(slot) + " " + std::to_string(len));
    if (refusal) throw *refusal;
    co_return;
  }
  Task<ShardReply> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                       const std::optional<ReadAuth>& auth) override {
    // Of the permit only the owner is recorded, with "-" standing for no permit at all.
    calls.push_back("get " + std::to_string(order) + " " + std::to_string(slot) + " " + std::to_string(check_leaf) +
                    " " + (auth ? auth->owner : "-"));
    // The subscription comes before the started flag: a test that has seen the flag can release
    // the gate knowing that this get is already listening for the change.
    auto receiver = gate_.subscribe();
    get_started = true;
    if (hold_gets && !receiver.borrow()) co_await receiver.changed();
    ShardReply reply;
    reply.len = mark_;
    co_return reply;
  }
  Task<SegmentReply> segment(std::uint64_t, std::uint32_t, std::uint64_t start, std::uint32_t count,
                             const std::optional<ReadAuth>&) override {
    calls.push_back("segment " + std::to_string(start) + " " + std::to_string(count));
    // The mark is cut to one byte here, so marks have to stay below 256 to be told apart by a
    // segment: 42 gives the data {42}.
    co_return SegmentReply{.data = {static_cast<std::uint8_t>(mark_)}, .proof = {}};
  }
  Task<void> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step, std::uint64_t points,
                     const std::string& signature) override {
    calls.push_back("receipt " + owner + " " + std::to_string(period) + " " + std::to_string(step) + " " +
                    std::to_string(points) + " " + signature);
    co_return;
  }

 private:
  std::uint64_t mark_;
  runtime::WatchSender<bool> gate_{false};
};

// Takes a function rather than a task, so that a refusal thrown while the task is made is caught
// just like one thrown while it runs. The caller's closure outlives block_on, which keeps the
// captures of a coroutine lambda valid until it ends. An exception of another type passes through
// and fails the test.
void expect_not_ready(const std::function<Task<void>()>& operation) {
  try {
    runtime::block_on(operation());
    ADD_FAILURE() << "the request was not refused";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Coded);
    EXPECT_EQ(error.code(), ErrorCode::NotReady);
    EXPECT_EQ(error.text(), "Hosting is not enabled on this node.");
  }
}

TEST(ForwardingHandler, RefusesEveryRequestWhileNothingIsInstalledWithoutReadingTheShard) {
  auto forwarder = std::make_shared<ForwardingHandler>();
  testing::TextReader shard("shard bytes");
  expect_not_ready([&]() -> Task<void> { co_await forwarder->put(1, 0, 11, shard); });
  // The refusal has to come before the body is touched, so not one of the 11 announced bytes may
  // have been taken from the reader.
  EXPECT_EQ(shard.given(), 0u);
  expect_not_ready([&]() -> Task<void> { co_await forwarder->get(1, 0, 0, std::nullopt); });
  expect_not_ready([&]() -> Task<void> { co_await forwarder->segment(1, 0, 0, 1, std::nullopt); });
  expect_not_ready([&]() -> Task<void> { co_await forwarder->receipt("0xo", 1, 1, 1, "0xs"); });
  expect_not_ready([&]() -> Task<void> { co_await forwarder->current(); });
}

TEST(ForwardingHandler, TheRequestServerAnswersNotReadyButStillAnswersPings) {
  auto forwarder = std::make_shared<ForwardingHandler>();
  const std::pair<const char*, const char*> cases[] = {
      {"{\"op\":\"ping\"}\n", "{\"ok\":true}\n"},
      {"{\"op\":\"put\",\"order\":1,\"slot\":0,\"len\":3}\nabc", "{\"ok\":false,\"err\":\"NOT_READY\"}\n"},
      {"{\"op\":\"get\",\"order\":1,\"slot\":0,\"check_leaf\":0}\n", "{\"ok\":false,\"err\":\"NOT_READY\"}\n"},
      {"{\"op\":\"segment\",\"order\":1,\"slot\":0,\"start\":0,\"count\":1}\n", "{\"ok\":false,\"err\":\"NOT_READY\"}\n"},
      {"{\"op\":\"receipt\",\"owner\":\"o\",\"period\":0,\"step\":1,\"points\":1,\"signature\":\"s\"}\n",
       "{\"ok\":false,\"err\":\"NOT_READY\"}\n"},
  };
  for (const auto& [request, answer] : cases) {
    // The lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine's own frame for as long as it runs.
    auto run = [](std::string line, std::shared_ptr<ShardHandler> handler) -> Task<std::string> {
      Pipe in = net::make_pipe();
      Pipe out = net::make_pipe();
      // The whole request is written before the server starts, and the answer is read only after
      // it has returned, so both pipes must hold their text without a reader at the other end.
      co_await testing::send_text(*in.writer, std::move(line), true);
      co_await net::serve_request(std::move(in.reader), std::move(out.writer), std::move(handler));
      co_return co_await testing::read_to_end(*out.reader);
    };
    EXPECT_EQ(runtime::block_on(run(request, forwarder)), answer) << request;
  }
}

TEST(ForwardingHandler, PassesRequestsAndAnswersThroughUnchanged) {
  auto forwarder = std::make_shared<ForwardingHandler>();
  auto installed = std::make_shared<MarkedHandler>(42);
  runtime::block_on(forwarder->install(installed));
  // Installing does not open the intake; without this call the put below would be refused.
  forwarder->set_intake_open(true);
  testing::TextReader shard("abc");
  runtime::block_on(forwarder->put(7, 2, 3, shard));
  const ReadAuth permit{.owner = "0xowner", .expiry = 9, .sig = "0xsig"};
  EXPECT_EQ(runtime::block_on(forwarder->get(7, 2, 5, permit)).len, 42u);
  EXPECT_EQ(runtime::block_on(forwarder->segment(7, 2, 3, 4, std::nullopt)).data, std::vector<std::uint8_t>{42});
  runtime::block_on(forwarder->receipt("0xo", 10, 2, 30, "0xs"));
  // Comparing the whole list checks the order and the number of the calls too: a request forwarded
  // twice would add an entry.
  EXPECT_EQ(installed->calls,
            (std::vector<std::string>{"put 7 2 3", "get 7 2 5 0xowner", "segment 3 4", "receipt 0xo 10 2 30 0xs"}));

  installed->refusal = NodeError::coded("The slot is already taken.", ErrorCode::Conflict);
  try {
    runtime::block_on(forwarder->put(7, 2, 3, shard));
    ADD_FAILURE();
  } catch (const NodeError& error) {
    EXPECT_EQ(error.code(), ErrorCode::Conflict);
    EXPECT_EQ(error.text(), "The slot is already taken.");
  }
}

TEST(ForwardingHandler, WithTheIntakeClosedOnlyNewShardsAreRefused) {
  auto forwarder = std::make_shared<ForwardingHandler>();
  auto installed = std::make_shared<MarkedHandler>(42);
  runtime::block_on(forwarder->install(installed));
  testing::TextReader shard("abc");
  try {
    runtime::block_on(forwarder->put(7, 2, 3, shard));
    ADD_FAILURE() << "a new shard was taken in while hosting is off";
  } catch (const NodeError& error) {
    // This code differs from the NotReady given when nothing is installed, so a caller can tell
    // the two refusals apart.
    EXPECT_EQ(error.code(), ErrorCode::ProviderUnavailable);
    EXPECT_EQ(error.text(), kNotTakingShardsText);
  }
  EXPECT_EQ(shard.given(), 0u);
  // The shards held are still served and their receipts taken.
  EXPECT_EQ(runtime::block_on(forwarder->get(7, 2, 5, std::nullopt)).len, 42u);
  runtime::block_on(forwarder->receipt("0xo", 10, 2, 30, "0xs"));
  // No put is in the list: it was refused before it reached the installed handler.
  EXPECT_EQ(installed->calls, (std::vector<std::string>{"get 7 2 5 -", "receipt 0xo 10 2 30 0xs"}));
}

TEST(ForwardingHandler, ARequestInFlightFinishesOnTheHandlerItTookAfterAReplacement) {
  auto forwarder = std::make_shared<ForwardingHandler>();
  auto first = std::make_shared<MarkedHandler>(1);
  auto second = std::make_shared<MarkedHandler>(2);
  first->hold_gets = true;
  auto scenario = [](std::shared_ptr<ForwardingHandler> cell, std::shared_ptr<MarkedHandler> old_handler,
                     std::shared_ptr<MarkedHandler> new_handler) -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    co_await cell->install(old_handler);
    std::optional<std::uint64_t> slow;
    // The result goes out by reference into the scenario's frame, so the scenario must not end
    // before this coroutine has written it; the last wait below sees to that.
    auto slow_get = [](std::shared_ptr<ForwardingHandler> target, std::optional<std::uint64_t>& out) -> Task<void> {
      out = (co_await target->get(1, 0, 0, std::nullopt)).len;
    };
    asio::co_spawn(executor, slow_get(cell, slow), asio::detached);
    while (!old_handler->get_started) co_await asio::post(executor, asio::use_awaitable);
    co_await cell->install(new_handler);  // does not wait for the get in flight
    // The second handler does not hold its gets, so this one ends at once although the first is
    // still waiting.
    const auto next = co_await cell->get(1, 0, 0, std::nullopt);
    EXPECT_EQ(next.len, 2u);
    // The old get must still be open here, otherwise the replacement would not have happened
    // during a request.
    EXPECT_FALSE(slow);
    old_handler->release();
    while (!slow) co_await asio::post(executor, asio::use_awaitable);
    // The mark 1 shows that the get stayed with the first handler, although the second was
    // installed before it finished.
    EXPECT_EQ(*slow, 1u);
  };
  runtime::block_on(scenario(forwarder, first, second));
}

}  // namespace
}  // namespace vortan::app
