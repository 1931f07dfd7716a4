// The status publisher's rules: when each channel is due, which keyed values it sends, the silent
// first pass, a view that cannot be built, and the loop that passes once a second until it is
// stopped, even in the middle of a view. Time is a virtual clock moved by hand; events land in a
// recording sink.
#include "api/events/publisher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "http/exchange.hpp"
#include "support/peer_exchanges.hpp"
#include "support/recording_sink.hpp"
#include "support/silent_listener.hpp"

namespace vortan::api::events {
namespace {

using namespace std::chrono_literals;
using features::orders::OrderProgress;
using features::orders::OrderProgressEntry;
using nlohmann::json;
using runtime::Task;

// One call to should_publish: the second it happens at, counted from a common start, whether a
// change is reported with that call, and the answer expected.
struct CadenceStep {
  int at_seconds;
  bool changed;
  bool publishes;
};

// The steps of a case run in order against one cadence, so each answer depends on the steps before
// it. "every" is the longest wait between publications, and "min_gap" is the shortest one that a
// change can bring about.
struct CadenceCase {
  const char* name;
  runtime::Duration every;
  runtime::Duration min_gap;
  std::vector<CadenceStep> steps;
};

TEST(PublishCadence, PublishesFirstThenEveryIntervalAndEarlyAfterAChangeOnceTheGapHasPassed) {
  // In the third case the change at second 1 comes too early for the 5 s gap, so it is remembered
  // and publishes at second 5 although that step reports no change. In the last case the reading
  // falls from 10 back to 3 and counts as no time passed. Second 14 is still refused, being 4 s
  // after 10, which shows that the earlier reading did not replace the time of the last
  // publication.
  const std::vector<CadenceCase> cases = {
      {"first decision publishes, then only every 2 s",
       2s,
       0s,
       {{0, false, true}, {1, false, false}, {2, false, true}, {3, false, false}, {4, false, true}}},
      {"a change with no gap publishes at once",
       5s,
       0s,
       {{0, false, true}, {1, true, true}, {2, false, false}, {6, false, true}}},
      {"a change waits for the gap and is remembered until then",
       60s,
       5s,
       {{0, false, true}, {1, true, false}, {2, false, false}, {4, false, false}, {5, false, true}, {6, false, false}}},
      {"a change before the first decision is simply cleared by it",
       15s,
       2s,
       {{0, true, true}, {1, false, false}, {2, false, false}, {15, false, true}}},
      {"a clock that reads earlier counts as no time", 5s, 0s, {{10, false, true}, {3, false, false}, {14, false, false}}},
  };
  for (const auto& c : cases) {
    // Each case starts from a cadence that has never published and has no change pending.
    PublishCadence cadence{c.every, c.min_gap, std::nullopt, false};
    const Instant start{};
    for (const auto& step : c.steps) {
      EXPECT_EQ(cadence.should_publish(step.changed, start + std::chrono::seconds(step.at_seconds)), step.publishes)
          << c.name << " at " << step.at_seconds << " s";
      if (step.publishes) {
        // Publishing must clear the pending change, or the next step past the gap would publish
        // again for the same change.
        EXPECT_FALSE(cadence.dirty) << c.name;
      }
    }
  }
}

// Plain == in nlohmann::json treats 1 and 1.0 as equal, which would hide a change of kind from the
// window. Signed and unsigned integers do count as one kind, but by value: -1 must not equal
// 18446744073709551615, which is what it turns into when converted to 64 unsigned bits. NaN
// differs even from itself.
TEST(SameJson, NumbersAreEqualOnlyWithinTheirKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    json a;
    json b;
    bool same;
  };
  const std::vector<Case> cases = {
      {json(1), json(1.0), false},
      {json(std::int64_t{5}), json(std::uint64_t{5}), true},
      {json(std::int64_t{-5}), json(std::int64_t{-5}), true},
      {json(std::int64_t{-1}), json(std::uint64_t{18446744073709551615ULL}), false},
      {json(2.5), json(2.5), true},
      {json(nan), json(nan), false},
      {json("1"), json(1), false},
      {json::parse(R"({"a":[1,{"b":null}]})"), json::parse(R"({"a":[1,{"b":null}]})"), true},
      {json::parse(R"({"a":[1,{"b":1}]})"), json::parse(R"({"a":[1,{"b":1.0}]})"), false},
      {json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":1})"), false},
      {json::parse(R"([1,2])"), json::parse(R"([2,1])"), false},
      {json::object(), json::array(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_json(c.a, c.b), c.same) << c.a.dump() << " vs " << c.b.dump();
    // Run with the sides swapped too, because a comparison that branches on the type of its left
    // side could answer differently.
    EXPECT_EQ(same_json(c.b, c.a), c.same) << c.b.dump() << " vs " << c.a.dump();
  }
}

TEST(ChangedEntries, SendsNewAndChangedKeysInOrderAndNeverForgetsAKey) {
  LastSent sent;
  // Uses the same value for what is sent and what is compared, which is enough where the two do
  // not need to differ.
  auto entry = [](std::string key, json value) { return PublishEntry{std::move(key), value, value}; };
  EXPECT_EQ(changed_entries(sent, {entry("a", 1), entry("b", 2)}), (std::vector<json>{1, 2}));
  // The result follows the order of the entries passed in, and "a" is left out because its value
  // did not move.
  EXPECT_EQ(changed_entries(sent, {entry("b", 3), entry("a", 1)}), (std::vector<json>{3}));
  EXPECT_TRUE(changed_entries(sent, {}).empty());
  EXPECT_EQ(sent.size(), 2U) << "a key absent from a pass stays";
  EXPECT_TRUE(changed_entries(sent, {entry("a", 1)}).empty()) << "returning with the same value";
  // The step from 1 to 1.0 counts as a change here, in line with same_json.
  EXPECT_EQ(changed_entries(sent, {entry("a", 1.0)}), (std::vector<json>{1.0}));
}

TEST(EntryBuilders, KeysOfOrdersAlertsAndHostContracts) {
  const auto orders = order_progress_entries({OrderProgressEntry{{"12", "matching", 1, 3}, true}});
  ASSERT_EQ(orders.size(), 1U);
  EXPECT_EQ(orders[0].key, "12");
  const json record = {{"matched_slots", 1}, {"order_id", "12"}, {"stage", "matching"}, {"total_slots", 3}};
  EXPECT_EQ(orders[0].payload, record);
  // The compared value is wider than the payload: it also holds the public flag and the row, so a
  // change in either triggers a send although the record sent looks the same.
  EXPECT_EQ(orders[0].compare, (json{{"progress", record}, {"public", true}, {"row", ""}}));

  const auto alerts = alert_entries({{"slashed:4:1", json{{"id", "slashed:4:1"}}}});
  ASSERT_EQ(alerts.size(), 1U);
  EXPECT_EQ(alerts[0].key, "slashed:4:1");
  EXPECT_EQ(alerts[0].compare, alerts[0].payload);

  // The key is the JSON text of the order id, a colon and the JSON text of the slot. A missing
  // field becomes null rather than an error, so incomplete rows still get distinct keys here.
  const auto rows = host_contract_entries({json{{"order_id", "7"}, {"slot", 2}, {"status", "active"}},
                                           json{{"order_id", "7"}}, json{{"slot", 0}}});
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(row.key);
  EXPECT_EQ(keys, (std::vector<std::string>{R"("7":2)", R"("7":null)", "null:0"}));
}

// Views a test sets by hand, each counting its builds.
struct Views {
  // The publisher looks at whether these two counters have moved since it last read them. A test
  // announces a change by assigning a new value, and leaving that value in place announces nothing
  // more.
  std::uint64_t chain_changes = 0;
  std::uint64_t command_changes = 0;
  json status = {{"online", false}};
  bool fail_status = false;
  // Empty stands for a node without a wallet address, which is different from a wallet whose view
  // is an empty object.
  std::optional<json> wallet;
  std::vector<OrderProgressEntry> orders;
  std::vector<std::pair<std::string, json>> alerts;
  std::vector<json> host_contracts;
  std::map<Channel, int> builds;

  // The functions returned keep a pointer to this object, so it must outlive them and must not be
  // moved. In return, a test can alter a field between passes and the next build sees it.
  PublisherSources sources() {
    PublisherSources s;
    s.chain_changes = [this] { return chain_changes; };
    s.command_changes = [this] { return command_changes; };
    s.status = [this]() -> Task<json> {
      // Counted before the possible throw below, so a failed build shows up in the count as well.
      ++builds[Channel::Status];
      if (fail_status) throw NodeError::storage("database is locked");
      co_return status;
    };
    s.wallet = [this]() -> Task<std::optional<json>> {
      ++builds[Channel::Wallet];
      co_return wallet;
    };
    s.order_progress = [this]() -> Task<std::vector<OrderProgressEntry>> {
      ++builds[Channel::OrderProgress];
      co_return orders;
    };
    s.alerts = [this]() -> Task<std::vector<std::pair<std::string, json>>> {
      ++builds[Channel::ProofAlerts];
      co_return alerts;
    };
    s.host_contracts = [this]() -> Task<std::vector<json>> {
      ++builds[Channel::HostContracts];
      co_return host_contracts;
    };
    return s;
  }
};

class Publisher : public ::testing::Test {
 protected:
  // One pass at the clock's time, then the clock moves one second on.
  void pass() {
    // The pass runs before the clock moves, so the first pass of a test is second 0 and its nth
    // pass is second n - 1. The comments below count time this way.
    runtime::block_on(publisher.pass(sources, sink, clock.monotonic()));
    clock.advance(1s);
  }
  // The events emitted since the last call.
  std::vector<std::pair<std::string, json>> emitted() {
    auto all = sink.events();
    // The sink returns the whole history, so the part already handed out is skipped by index.
    // Calling this has an effect: events returned once are not returned again.
    std::vector<std::pair<std::string, json>> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }
  // Runs a real pass, which also moves the clock, and finds the channels built by comparing the
  // counters before and after it. A channel missing from the earlier map had not been built yet.
  std::set<Channel> built_in_pass() {
    const auto before = views.builds;
    pass();
    std::set<Channel> built;
    for (const auto& [channel, count] : views.builds) {
      const auto old = before.find(channel);
      if (old == before.end() || old->second != count) built.insert(channel);
    }
    return built;
  }

  runtime::VirtualClock clock{1'700'000'000, runtime::VirtualClock::Mode::Manual};
  Views views;
  // Has to be declared after views, since members are initialised in order of declaration and
  // these functions point into it.
  PublisherSources sources = views.sources();
  test_support::RecordingSink sink;
  // The argument says whether the node is on the development chain, which shortens the wallet
  // interval.
  StatusPublisher publisher{false};
  std::size_t seen = 0;
};

TEST_F(Publisher, FirstPassIsSilentAndAnUnchangedValueIsNotSentAgain) {
  views.wallet = json{{"usdg", "0"}};
  views.orders = {OrderProgressEntry{{"1", "matching", 0, 3}, false}};
  views.alerts = {{"a", json{{"id", "a"}}}};
  views.host_contracts = {json{{"order_id", "1"}, {"slot", 0}}};
  EXPECT_EQ(built_in_pass().size(), 5U) << "every channel builds on the first pass";
  EXPECT_TRUE(emitted().empty());
  // Silent does not mean skipped: the first pass still records the values, and that is what later
  // passes are compared with.
  EXPECT_EQ(publisher.channel(Channel::HostContracts).last_sent.size(), 1U);

  for (int i = 0; i < 60; ++i) pass();
  EXPECT_TRUE(emitted().empty()) << "a minute of the same views sends nothing";

  views.status = json{{"online", true}};
  // Without this the new status would wait for its next turn. The moved counter makes the channel
  // due in the very next pass.
  views.command_changes = 1;
  pass();
  EXPECT_EQ(emitted(), (std::vector<std::pair<std::string, json>>{{"node://status", json{{"online", true}}}}));
}

TEST_F(Publisher, EachChannelRebuildsOnItsOwnCadenceAndAfterACommand) {
  views.wallet = json::object();
  // Seconds 0 to 8 with a command that is not read-only just before second 3.
  const std::vector<std::set<Channel>> expected = {
      {Channel::Status, Channel::Wallet, Channel::OrderProgress, Channel::ProofAlerts, Channel::HostContracts},
      {},
      {Channel::OrderProgress},
      {Channel::Status, Channel::Wallet, Channel::OrderProgress, Channel::ProofAlerts},
      {},
      {Channel::OrderProgress, Channel::HostContracts},
      {},
      {Channel::OrderProgress},
      {Channel::Status, Channel::ProofAlerts},
  };
  for (std::size_t second = 0; second < expected.size(); ++second) {
    // The command brings four channels forward to second 3, and their intervals restart from
    // there: order progress returns at 5 and 7, status and alerts at 8. Host contracts is not
    // brought forward and keeps its turn at second 5.
    if (second == 3) views.command_changes = 1;
    EXPECT_EQ(built_in_pass(), expected[second]) << "second " << second;
  }
}

TEST_F(Publisher, AMovedChainMirrorCounterCountsAsAChange) {
  pass();
  pass();
  // The jump from 0 to 7 is one change, as the distance has no meaning. This pass is second 2, and
  // host contracts again stays out of it.
  views.chain_changes = 7;
  EXPECT_EQ(built_in_pass(),
            (std::set<Channel>{Channel::Status, Channel::Wallet, Channel::OrderProgress, Channel::ProofAlerts}));
}

TEST_F(Publisher, TheWalletIsRefreshedEvery15SecondsOrEvery5OnTheDevelopmentChain) {
  for (const bool development : {false, true}) {
    StatusPublisher wallet_publisher(development);
    Views counted;
    counted.wallet = json::object();
    const auto counted_sources = counted.sources();
    const auto start = clock.monotonic();
    for (int second = 0; second <= 30; ++second) {
      // The times are passed in directly, so the fixture's clock stands still and both publishers
      // cover the same 31 seconds. Builds fall at 0, 15 and 30, which makes 3, or at 0, 5 and so
      // on up to 30, which makes 7.
      runtime::block_on(wallet_publisher.pass(counted_sources, sink, start + std::chrono::seconds(second)));
    }
    EXPECT_EQ(counted.builds[Channel::Wallet], development ? 7 : 3) << "development chain: " << development;
  }
}

TEST_F(Publisher, WithoutAWalletAddressNoWalletEventIsSentUntilOneIsSet) {
  for (int i = 0; i < 20; ++i) pass();
  EXPECT_TRUE(emitted().empty());
  // The view was built and returned nothing, and no placeholder was stored. That is why the first
  // real wallet below counts as new.
  EXPECT_FALSE(publisher.channel(Channel::Wallet).last_sent.contains("wallet"));

  views.wallet = json{{"address", "0xab"}, {"usdg", "0"}};
  views.command_changes = 1;
  pass();
  EXPECT_EQ(emitted(), (std::vector<std::pair<std::string, json>>{{"node://wallet-updated", *views.wallet}}))
      << "the first view after an address is set is new to the map";
}

TEST_F(Publisher, AnAlertThatGoesIsToldOnceAsClearedAndOneThatComesBackIsSentAgain) {
  // The window reads the state again on every alert event: a dropped alert must reach it too, or
  // the page keeps showing it.
  const json first = {{"id", "proof_missed:0xo:4:1"}, {"message", "The periodic proof failed."}};
  const json folder = {{"id", "storage_folder"}, {"message", "The storage folder /x is missing."}};
  views.alerts = {{"proof_missed:0xo:4:1", first}, {"storage_folder", folder}};
  pass();
  // Long enough for several turns of the alerts channel, which comes due every 5 s when nothing
  // changes.
  for (int i = 0; i < 30; ++i) pass();
  EXPECT_TRUE(emitted().empty()) << "unchanged alerts are sent once, not on every pass";

  views.alerts = {{"proof_missed:0xo:4:1", first}};
  for (int i = 0; i < 30; ++i) pass();
  // The event for a dropped alert is the value last sent with one field added, so the window can
  // still recognise the alert by its id.
  json cleared = folder;
  cleared["cleared"] = true;
  EXPECT_EQ(emitted(), (std::vector<std::pair<std::string, json>>{{"node://proof-alert", cleared}}));
  // The key must be forgotten here. Were it kept, the same alert coming back later would look
  // unchanged and would not be sent.
  EXPECT_EQ(publisher.channel(Channel::ProofAlerts).last_sent.size(), 1U);

  views.alerts = {{"proof_missed:0xo:4:1", first}, {"storage_folder", folder}};
  for (int i = 0; i < 6; ++i) pass();
  EXPECT_EQ(emitted(), (std::vector<std::pair<std::string, json>>{{"node://proof-alert", folder}})) << "the folder went again";

  // Same key and id, new message: this goes out as an ordinary change, without a cleared event for
  // the old text.
  json other = first;
  other["message"] = "Prover failed.";
  views.alerts = {{"proof_missed:0xo:4:1", other}, {"storage_folder", folder}};
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(emitted(), (std::vector<std::pair<std::string, json>>{{"node://proof-alert", other}}));
}

TEST(ClearedEntries, ForgetsTheKeysNoLongerBuiltAndMarksTheirValues) {
  LastSent last_sent = {{"a", json{{"id", "a"}}}, {"b", json{{"id", "b"}}}, {"c", json("not an object")}};
  // Only the key of a built entry matters here: "b" survives although the value passed in differs
  // from the stored one. Keys "a" and "c" were not built, so they leave the map and are returned.
  // A value that is not an object cannot take the extra field and is returned as it was.
  const auto cleared = cleared_entries(last_sent, {PublishEntry{"b", json::object(), json::object()}});
  EXPECT_EQ(cleared, (std::vector<json>{json{{"id", "a"}, {"cleared", true}}, json("not an object")}));
  EXPECT_EQ(last_sent.size(), 1U);
  EXPECT_TRUE(last_sent.contains("b"));
  // A second call finds nothing left to clear, so each disappearance is reported once.
  EXPECT_TRUE(cleared_entries(last_sent, {PublishEntry{"b", json::object(), json::object()}}).empty());
}

TEST_F(Publisher, AViewThatFailsSendsNothingKeepsItsMapAndWaitsForItsNextTurn) {
  pass();
  views.fail_status = true;
  views.status = json{{"online", true}};
  views.command_changes = 1;
  pass();
  EXPECT_EQ(views.builds[Channel::Status], 2);
  // The stored value is still the one from the first pass. Had the failure replaced or erased it,
  // the later comparison would not be against what was last recorded.
  EXPECT_EQ(publisher.channel(Channel::Status).last_sent.at("status"), (json{{"online", false}}));
  EXPECT_EQ(views.builds[Channel::OrderProgress], 2) << "the other channels are not affected";

  views.fail_status = false;
  // The failed build was at second 1, so the next turn is second 6. These four passes cover
  // seconds 2 to 5, and the command counter does not move again.
  for (int i = 0; i < 4; ++i) pass();
  EXPECT_EQ(views.builds[Channel::Status], 2) << "the failed build used its turn";
  EXPECT_TRUE(emitted().empty());
  pass();
  EXPECT_EQ(emitted(), (std::vector<std::pair<std::string, json>>{{"node://status", views.status}}));
}

TEST_F(Publisher, APublicFlagChangeAloneSendsTheSameProgressRecordAgain) {
  const OrderProgress progress{"9", "matched", 3, 3};
  views.orders = {OrderProgressEntry{progress, false}, OrderProgressEntry{{"8", "failed", 0, 0}, false}};
  pass();
  pass();
  // No counter is moved, so the change is picked up by the regular turn at second 2. Order "8" did
  // not change and must not appear among the events.
  views.orders[0].is_public = true;
  pass();
  const json record = {{"matched_slots", 3}, {"order_id", "9"}, {"stage", "matched"}, {"total_slots", 3}};
  EXPECT_EQ(emitted(), (std::vector<std::pair<std::string, json>>{{"node://order-progress", record}}));
}

TEST(StatusPublisherTask, PassesOnceASecondUntilItsTokenFires) {
  // Time moves only while nothing else can run, so a fired token is seen before the pause ends.
  const auto clock = std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  const auto sink = std::make_shared<test_support::RecordingSink>();
  runtime::CancelToken token;
  std::vector<std::uint64_t> pass_times;
  Views views;
  PublisherSources sources = views.sources();
  // Replaces the counter with a probe that notes the time of each pass and stops the task from
  // inside the fourth one. The constant result means that no chain change is ever reported.
  sources.chain_changes = [&] {
    pass_times.push_back(clock->now());
    if (pass_times.size() == 4) token.cancel();
    return std::uint64_t{0};
  };
  // The value differs whenever it is built, so a second status build would be sent and would break
  // the check on an empty sink.
  sources.status = [&]() -> Task<json> { co_return json{{"passes", pass_times.size()}}; };
  const auto start = clock->now();
  // Passing the clock lets block_on move virtual time along while the task pauses, so the test
  // does not wait through real seconds.
  runtime::block_on(run_status_publisher(sources, sink, token, clock, false), *clock);
  EXPECT_EQ(pass_times, (std::vector<std::uint64_t>{start, start + 1, start + 2, start + 3}));
  EXPECT_TRUE(sink->events().empty()) << "no channel came due again within 3 s with a changed view";
}

TEST(StatusPublisherTask, TheStopEndsAPassWhoseViewWaitsOnAnEndpointThatNeverAnswers) {
  testing::SilentListener silent;
  const http::Origin origin{.tls = false, .host = "127.0.0.1", .port = silent.port()};
  Views views;
  PublisherSources sources = views.sources();
  // The status view reads the chain: here with a time-out far longer than any test may wait, so
  // that only the stop can end the pass.
  sources.status = [&]() -> Task<json> {
    const http::Request request{.method = http::Method::Post, .target = "/", .headers = {}, .body = "{}"};
    const http::ExchangeLimits limits{.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1),
                                      .max_body_bytes = 1024,
                                      .read_body = {}};
    // The listener accepts the request and stays silent, so the coroutine remains suspended here
    // until it is cancelled.
    co_await http::exchange(origin, request, limits);
    co_return json::object();
  };
  runtime::Runtime rt(2);
  const auto clock = std::make_shared<runtime::SystemClock>();
  runtime::CancelToken stop;
  auto task = boost::asio::co_spawn(
      rt.executor(),
      run_status_publisher(sources, std::make_shared<test_support::RecordingSink>(), stop, clock, false),
      boost::asio::use_future);
  // Waits until the request has arrived, which proves that the pass is inside the view. A stop
  // sent earlier could end the loop before the view starts, and the test would then show nothing.
  ASSERT_TRUE(testing::eventually([&] { return silent.heard_from_a_client(); }));
  stop.cancel();
  EXPECT_TRUE(testing::eventually([&] { return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
      << "the publisher still waits on its view";
  // Ending the task is not enough: the cancelled exchange must also close its socket, which the
  // listener sees as the client hanging up.
  EXPECT_TRUE(testing::eventually([&] { return silent.client_hung_up(); })) << "the view's connection is left open";
  // get() blocks until a result exists, so it is called only when the future is ready. Otherwise a
  // publisher that hangs would hang the test instead of failing it.
  if (task.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    // An exception that left the coroutine would be rethrown here, so this checks that a stop ends
    // the task normally.
    EXPECT_NO_THROW(task.get());
  }
}

}  // namespace
}  // namespace vortan::api::events
