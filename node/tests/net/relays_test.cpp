/*
 * Checks how relay lists are parsed, normalised, fetched, stored and published, with expected
 * texts compared literally. The first tests feed JSON straight to parse_relays and look at the
 * error text, the stored form or the URL list. The rest share a fixture in which a loopback server
 * hands out a reply chosen by the test, a pass runs to its end on the calling thread, and the
 * outcome is read from three places: the watch, the "relays.json" setting and the captured log
 * records. A reply therefore has to be set before the pass that should receive it. The last test
 * swaps in its own server and a virtual clock to check the timing of the repeating task.
 */
#include "net/relays.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/logging.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "store/db/db.hpp"
#include "store/db/settings.hpp"
#include "support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::net {
namespace {

using relays::parse_relays;
using relays::stored_text;
using testing::HttpServer;

// Leaves out region, turn_auth and ice_servers, so each use also relies on those fields being
// optional. It is not in stored form; expectations on the setting go through
// stored_text(parse_relays(...)).
const std::string kOneRelay =
    R"({"version":1,"relays":[{"iroh_relay":"https://relay.example.com","signal":"wss://signal.example.com/ws"}]})";

// A relay list with the relays in the order given.
std::string list_of(std::initializer_list<const char*> regions) {
  // Doubles as the "is this the first entry" flag: a comma is added once something has been
  // written, so an empty argument list gives a valid empty array.
  std::string relays;
  for (const char* region : regions) {
    if (!relays.empty()) relays += ",";
    relays += std::string(R"({"region":")") + region + R"(","iroh_relay":"https://)" + region +
              R"(.example.com","signal":"wss://)" + region + R"(.example.com"})";
  }
  return R"({"version":1,"relays":[)" + relays + "]}";
}

// Turns the outcome into a string so that accepted and refused texts can sit in one table: the
// error text on refusal, "accepted" otherwise. An exception of another type is not caught here and
// fails the test.
std::string parse_failure(const std::string& text) {
  try {
    parse_relays(text);
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Network);
    return error.text();
  }
  return "accepted";
}

TEST(RelayList, TheFirstFailingCheckGivesTheReason) {
  const std::string invalid = "relays.json is invalid: ";
  // ice is spliced in as raw JSON, which lets a row pass malformed servers; when it is empty the
  // key is left out altogether.
  auto relay = [](const std::string& iroh_relay, const std::string& signal, const std::string& ice = "") {
    return R"({"version":1,"relays":[{"iroh_relay":")" + iroh_relay + R"(","signal":")" + signal + "\"" +
           (ice.empty() ? "" : ",\"ice_servers\":" + ice) + "}]}";
  };
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":2,"relays":[]})", "unsupported version 2."},
      {R"({"version":1,"relays":[]})", "no relay is listed."},
      {relay("HTTPS://relay.example.com", "wss://s"), "iroh_relay HTTPS://relay.example.com is not an http(s) URL."},
      {relay("https:", "wss://s"), "iroh_relay https: is not an http(s) URL."},
      {relay("relay.example.com", "wss://s"), "iroh_relay relay.example.com is not an http(s) URL."},
      {relay("https://exa mple.com", "wss://s"), "iroh_relay https://exa mple.com: invalid domain character."},
      {relay("https://exa mple.com", "http://s"), "iroh_relay https://exa mple.com: invalid domain character."},
      {relay("https://relay.example.com", "http://signal.example.com"),
       "signal http://signal.example.com is not a ws(s) URL."},
      {relay("https://relay.example.com", "wss://s", R"([{"urls":"stuns:stun.example.com"}])"),
       "ICE server URL stuns:stun.example.com is not stun/turn/turns."},
      {relay("https://relay.example.com", "wss://s", R"([{"urls":[]}])"), "an ICE server has no URL."},
      {relay("https://relay.example.com", "ws://s", R"([{"urls":["stun:a"]},{"urls":["turn:b","stun"]}])"),
       "ICE server URL stun is not stun/turn/turns."},
      {R"({"version":1,"relays":[{"iroh_relay":"https://a","signal":"wss://a"},{"iroh_relay":"ftp://b","signal":"x"}]})",
       "iroh_relay ftp://b is not an http(s) URL."},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(parse_failure(text), invalid + reason) << text;

  // These fail while the JSON is being read, before the checks above: {"relays":[]} reports the
  // missing version, not the empty list. Only the start of the message is compared, leaving its
  // ending open.
  const std::pair<std::string, std::string> reading[] = {
      {R"({"relays":[]})", "missing field `version`"},
      {R"({"version":1,"version":1,"relays":[]})", "duplicate field `version`"},
      {R"({"version":1,"turn_auth":"Static","relays":[]})", "unknown variant `Static`, expected `static` or `wallet`"},
      {relay("https://a", "wss://a", R"([{"urls":5}])"), "data did not match any variant of untagged enum Urls"},
      {relay("https://a", "wss://a", R"([{"urls":["stun:a",1]}])"), "data did not match any variant of untagged enum Urls"},
      {kOneRelay + " x", "trailing characters"},
      {"{", "syntax error"},
  };
  for (const auto& [text, message] : reading) {
    EXPECT_TRUE(parse_failure(text).starts_with(invalid + message)) << text << " gave " << parse_failure(text);
  }

  for (const auto& accepted : {relay("http://relay.example.com:8080", "ws://%%%"),
                               relay("https://a", "wss://a", R"([{"urls":"turns:t.example.com"}])"),
                               kOneRelay + " \r\n\t"}) {
    EXPECT_EQ(parse_failure(accepted), "accepted") << accepted;
  }
}

// Covers each normalisation in one input: keys come out in a fixed order, unknown keys and a null
// credential vanish, a single urls string becomes an array, and the defaults for region and
// turn_auth are written out.
TEST(RelayList, TheStoredFormIsNormalised) {
  const auto list = parse_relays(
      R"({"extra":1,"relays":[{"signal":"wss://s","iroh_relay":"https://r","unknown":[1],
          "ice_servers":[{"urls":"stun:a","username":"u","credential":null},{"urls":["turn:b","turns:c"]}]}],
          "version":1})");
  EXPECT_EQ(stored_text(list),
            R"({"version":1,"turn_auth":"static","relays":[{"region":"","iroh_relay":"https://r","signal":"wss://s",)"
            R"("ice_servers":[{"urls":["stun:a"],"username":"u"},{"urls":["turn:b","turns:c"]}]}]})");
  // The stored text is read back at start-up, so it must parse to an equal list.
  EXPECT_EQ(parse_relays(stored_text(list)), list);
  EXPECT_EQ(parse_relays(R"({"version":1,"turn_auth":"wallet","relays":[{"iroh_relay":"https://r","signal":"ws://s"}]})")
                .turn_auth,
            TurnAuth::Wallet);
}

TEST(RelayList, RelayUrlsAreTheDistinctParsableOnesInAscendingOrder) {
  Relays list;
  for (const char* url : {"https://b.example.com", "https://A.example.com/", "https://b.example.com/", "https://"}) {
    list.relays.push_back(Relay{.region = "", .iroh_relay = url, .signal = "wss://s", .ice_servers = {}});
  }
  std::vector<std::string> texts;
  for (const auto& url : list.relay_urls()) texts.push_back(url.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"https://a.example.com/", "https://b.example.com/"}));
}

// A node's relay list against an HTTP server on loopback, with a real settings table.
class RelayRefresh : public ::testing::Test {
 protected:
  // Holds for every request from now on, until the next call; it is not used up by one pass.
  void serve(HttpServer::Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

  // True means a new list was published, false that nothing changed or no URL was given. A failed
  // pass throws NodeError.
  bool refresh(std::optional<std::string> url) { return runtime::block_on(relays::refresh(watch, std::move(url), pool)); }

  // A pass that does not throw is recorded as a failure, and an empty error is returned so that
  // the caller's own comparisons can still run.
  NodeError refresh_failure(std::optional<std::string> url) {
    try {
      refresh(std::move(url));
    } catch (const NodeError& error) {
      return error;
    }
    ADD_FAILURE() << "the pass succeeded";
    return NodeError::network("");
  }

  void load_at_start(std::optional<std::string> url) {
    runtime::block_on(relays::load_at_start(watch, std::move(url), pool));
  }

  std::optional<std::string> stored() { return runtime::block_on(db::kv_get(pool, "relays.json")); }
  void store(std::string text) { runtime::block_on(db::kv_set(pool, "relays.json", std::move(text))); }

  // Filters by target so that records from other modules do not upset the counts in the tests.
  std::vector<logging::Record> logs(std::string_view target = "vortan_node::shared::integrations::transport::relays") {
    std::vector<logging::Record> found;
    for (auto& record : capture.records()) {
      if (record.target == target) found.push_back(std::move(record));
    }
    return found;
  }

  // Nothing listens on the port, so the download fails by refusal and the test need not sit out a
  // timeout.
  std::string unreachable() const { return "http://127.0.0.1:" + std::to_string(HttpServer::closed_port()) + "/relays.json"; }

  // The order of these members matters. The pool opens a file inside dir, and the server's handler
  // uses mutex_ and reply_, so those come first. Destruction runs in reverse: the server goes
  // before the reply it reads, and the directory goes last.
  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  RelaysWatch watch{nullptr};
  logging::Capture capture;
  std::mutex mutex_;  // guards reply_, which the server's thread reads
  HttpServer::Reply reply_ = HttpServer::body(kOneRelay);
  // The request target is ignored, so any path gets the current reply. The reply is copied out
  // under the lock, which keeps serve() from changing it halfway.
  HttpServer server{[this](const std::string&) {
    std::lock_guard lock(mutex_);
    return reply_;
  }};
  const std::string url = server.url("/relays.json");
};

TEST_F(RelayRefresh, APassStoresAndPublishesANewListOnce) {
  EXPECT_TRUE(refresh(url));
  ASSERT_TRUE(watch.borrow());
  EXPECT_EQ(watch.borrow()->relays.size(), 1u);
  EXPECT_EQ(stored(), stored_text(parse_relays(kOneRelay)));
  auto updates = logs();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].level, logging::Level::Info);
  EXPECT_EQ(updates[0].message, "đã cập nhật danh sách relay");
  EXPECT_EQ(updates[0].field("relays"), "1");

  // The same list again: the setting is written anew, nothing is published or logged.
  const auto held = watch.borrow();
  // Without this the setting would already hold the expected text, and the check below could not
  // tell a rewrite from no write at all.
  store("an older text");
  EXPECT_FALSE(refresh(url));
  EXPECT_EQ(watch.borrow(), held);
  EXPECT_EQ(stored(), stored_text(parse_relays(kOneRelay)));
  EXPECT_EQ(logs().size(), 1u);
}

// Both passes must return true: the order of relays is part of a list's identity, so a reordered
// list is published again.
TEST_F(RelayRefresh, TheSameRelaysInAnotherOrderAreANewList) {
  serve(HttpServer::body(list_of({"north", "south"})));
  EXPECT_TRUE(refresh(url));
  serve(HttpServer::body(list_of({"south", "north"})));
  EXPECT_TRUE(refresh(url));
  EXPECT_EQ(watch.borrow()->relays[0].region, "south");
}

TEST_F(RelayRefresh, TheBodyMayHaveExactly262144Bytes) {
  std::string body = kOneRelay;
  // Padding with spaces keeps the document valid, since trailing whitespace is accepted, so size
  // alone decides the result.
  body.resize(relays::kMaxDocumentBytes, ' ');
  serve(HttpServer::body(body));
  EXPECT_TRUE(refresh(url));
  // The body grows in each round: one byte over the limit with a plain body, then two over with a
  // chunked one. A chunked response announces no total length, so the limit has to hold for the
  // bytes actually received.
  for (const bool chunked : {false, true}) {
    body.push_back(' ');
    serve(chunked ? HttpServer::chunked(body) : HttpServer::body(body));
    EXPECT_EQ(refresh_failure(url).text(), "relays.json is invalid: the file is too large.");
  }
}

// The first pass sets up a list and a setting, so that each failure can be shown to leave both as
// they were.
TEST_F(RelayRefresh, AFailedPassChangesNothing) {
  ASSERT_TRUE(refresh(url));
  const auto held = watch.borrow();
  const auto kept = stored();
  const std::pair<HttpServer::Reply, std::string> cases[] = {
      {HttpServer::status(404, "Not Found"), "Cannot download " + url + ": HTTP status 404 Not Found."},
      {HttpServer::status(500, "Internal Server Error", kOneRelay),
       "Cannot download " + url + ": HTTP status 500 Internal Server Error."},
      {HttpServer::body("{\"version\":1,\"relays\":[\xff]}"), "relays.json is invalid: stream did not contain valid UTF-8."},
      {HttpServer::body(R"({"version":3,"relays":[]})"), "relays.json is invalid: unsupported version 3."},
  };
  for (const auto& [reply, text] : cases) {
    serve(reply);
    const auto error = refresh_failure(url);
    EXPECT_EQ(error.kind(), NodeError::Kind::Network);
    EXPECT_EQ(error.text(), text);
    EXPECT_EQ(watch.borrow(), held);
    EXPECT_EQ(stored(), kept);
  }
  // The port is not kept in a variable, so the text is compared on either side of it.
  const auto refused = refresh_failure("http://127.0.0.1:" + std::to_string(HttpServer::closed_port()) + "/r");
  EXPECT_TRUE(refused.text().starts_with("Cannot download http://127.0.0.1:")) << refused.text();
  EXPECT_TRUE(refused.text().ends_with(": Connection refused.")) << refused.text();
}

TEST_F(RelayRefresh, StartUpUsesTheDownloadedListWithoutAWarning) {
  load_at_start(url);
  EXPECT_TRUE(watch.borrow());
  EXPECT_EQ(stored(), stored_text(parse_relays(kOneRelay)));
  // Goes through the records of all targets, not just those that logs() returns.
  for (const auto& record : capture.records()) EXPECT_NE(record.level, logging::Level::Warn) << record.message;
}

TEST_F(RelayRefresh, StartUpFallsBackToAStoredCopyThatStillPasses) {
  store(list_of({"east"}));
  load_at_start(unreachable());
  ASSERT_TRUE(watch.borrow());
  EXPECT_EQ(watch.borrow()->relays[0].region, "east");
  const auto warnings = logs();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  EXPECT_EQ(warnings[0].message, "chưa tải được relays.json, dùng bản đã lưu");
  // The logged field starts with the error's kind, "network: ", which text() does not include.
  EXPECT_TRUE(warnings[0].field("error")->starts_with("network: Cannot download ")) << *warnings[0].field("error");
}

// Runs in real time, since load_at_start takes no clock, and so lasts about twenty seconds. The
// lower bound leaves 100 ms for timer rounding, the upper one six seconds for a slow machine. The
// stored list must still be used after the wait.
TEST_F(RelayRefresh, AStartUpDownloadThatNeverAnswersIsGivenUpAfterTwentySeconds) {
  store(list_of({"east"}));
  serve(HttpServer::stall());
  const auto started = std::chrono::steady_clock::now();
  load_at_start(url);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(19'900)) << "the same limit as every refresh";
  EXPECT_LT(waited, std::chrono::seconds(26));
  ASSERT_TRUE(watch.borrow());
  EXPECT_EQ(watch.borrow()->relays[0].region, "east");
}

TEST_F(RelayRefresh, StartUpWithoutAStoredCopyRunsWithoutRelays) {
  load_at_start(unreachable());
  EXPECT_FALSE(watch.borrow());
  const auto warnings = logs();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "chưa tải được relays.json và chưa có bản lưu: tạm chạy không relay, thử lại mỗi 15 giây");
  EXPECT_TRUE(warnings[0].field("error"));
}

// The stored copy goes through the same parsing as a download. When both fail, one warning carries
// both reasons, the download's in "error" and the copy's in "cached", and the unusable setting is
// left in place.
TEST_F(RelayRefresh, StartUpIgnoresAStoredCopyThatNoLongerPasses) {
  store(R"({"version":2,"relays":[]})");
  load_at_start(unreachable());
  EXPECT_FALSE(watch.borrow());
  const auto warnings = logs();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "chưa tải được relays.json");
  EXPECT_TRUE(warnings[0].field("error")->starts_with("network: Cannot download "));
  EXPECT_EQ(warnings[0].field("cached"), "network: relays.json is invalid: unsupported version 2.");
  EXPECT_EQ(stored(), R"({"version":2,"relays":[]})");
}

TEST_F(RelayRefresh, WithoutAUrlNothingIsFetchedAndTheTaskEndsAtOnce) {
  // A usable copy is stored on purpose: without a URL even that must not be published.
  store(kOneRelay);
  load_at_start(std::nullopt);
  EXPECT_FALSE(watch.borrow());
  EXPECT_TRUE(logs().empty());
  const auto warnings = logs("vortan_node::app");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  EXPECT_EQ(warnings[0].message, "cấu hình không có relays_url: node chỉ nối được các node cùng máy/mạng");
  EXPECT_FALSE(refresh(std::nullopt));

  auto clock = std::make_shared<runtime::VirtualClock>();
  auto shared_watch = std::make_shared<RelaysWatch>(nullptr);
  // The token is never cancelled, so block_on returns here only because the task ends by itself
  // when it has no URL.
  runtime::block_on(relays::refresh_task(std::nullopt, pool, shared_watch, runtime::CancelToken(), clock));
  EXPECT_TRUE(server.targets().empty());
}

TEST_F(RelayRefresh, TheTaskRetriesEvery15SecondsWithoutAListAndHourlyWithOne) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  const std::uint64_t start = clock->now();
  runtime::CancelToken shutdown;
  std::mutex passes_mutex;  // guards `passes`, written on the server's thread
  std::vector<std::uint64_t> passes;  // seconds after the start
  // The reply depends on the number of the pass, counted after the push: 1 and 2 fail, 3 gives the
  // first list, later ones the "west" list. The fifth also asks for shutdown, yet still gets its
  // reply. The lambda captures by reference, so the variables above must outlive the server.
  HttpServer scripted([&](const std::string&) {
    std::lock_guard lock(passes_mutex);
    passes.push_back(clock->now() - start);
    if (passes.size() <= 2) return HttpServer::status(503, "Service Unavailable");
    if (passes.size() == 5) shutdown.cancel();
    return HttpServer::body(passes.size() == 3 ? kOneRelay : list_of({"west"}));
  });
  auto shared_watch = std::make_shared<RelaysWatch>(nullptr);
  // The clock jumps to the task's next wake-up as soon as it sleeps. The runner waits for the
  // settings writes on the blocking pool to let go of its context before it ends.
  runtime::block_on(relays::refresh_task(scripted.url("/relays.json"), pool, shared_watch, shutdown, clock));
  // Shutdown comes during the fifth pass; the next wait may still take its turn first, as the
  // race between the two has no favourite, but then only hourly.
  ASSERT_GE(passes.size(), 5u);
  // The task waits before its first pass. With no list the wait is 15 s, giving 15, 30 and 45; the
  // list that arrives at 45 switches it to 3600 s, giving 3645 and 7245.
  EXPECT_EQ(std::vector<std::uint64_t>(passes.begin(), passes.begin() + 5),
            (std::vector<std::uint64_t>{15, 30, 45, 3645, 7245}));
  for (std::size_t i = 5; i < passes.size(); ++i) EXPECT_EQ(passes[i] - passes[i - 1], 3600u);
  EXPECT_EQ(shared_watch->borrow()->relays[0].region, "west");
  const auto failures = capture.find("làm mới relays.json lỗi, giữ danh sách cũ");
  // One record for each of the two 503 replies; the passes that brought a list add none.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].field("error"),
            "network: Cannot download " + scripted.url("/relays.json") + ": HTTP status 503 Service Unavailable.");
}

}  // namespace
}  // namespace vortan::net
