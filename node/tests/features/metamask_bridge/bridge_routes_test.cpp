// The bridge service and its two routes over real HTTP on 127.0.0.1: the session table and its
// expiry, who may see a page or post a result, bodies refused before the handler, the waiter's
// outcomes and its verdict told to the page, and the server's caps against a client that holds
// connections.
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>

#include "base/logging.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/metamask_bridge/service.hpp"
#include "http/server.hpp"
#include "support/bridge_fixture.hpp"
#include "support/error_of.hpp"

namespace vortan::features::metamask_bridge {
namespace {

using test_support::BridgeFixture;
using test_support::token_of;
using namespace std::chrono_literals;

constexpr const char* kBridgeExpiredText = "This link has expired or was already used. Start again from Vortan Node.";

// A token is 32 bytes written as 64 lower-case hex digits. The length is checked first because
// all_of accepts an empty string.
bool is_token(const std::string& token) {
  return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

TEST(BridgeService, RefusesSessionsUntilThePortIsRegistered) {
  // Built by hand, without the fixture, so that no port has been registered with it.
  BridgeService bridge(std::make_shared<test_support::ScriptedBrowser>(), std::make_shared<runtime::SystemClock>());
  try {
    bridge.open_session(ConnectRequest{421614});
    FAIL() << "a session opened without a port";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.text(), "The local MetaMask bridge is not running yet.");
    EXPECT_EQ(error.code(), ErrorCode::NotReady);
  }
  // The refused attempt must not leave a session behind.
  EXPECT_EQ(bridge.session_count(), 0u);
}

TEST(BridgeService, EachSessionHasItsOwnTokenAndPageAddress) {
  BridgeFixture fixture;
  // Two identical requests still get separate sessions: nothing is shared or reused on equal
  // content.
  const auto first = fixture.bridge().open_session(ConnectRequest{421614});
  const auto second = fixture.bridge().open_session(ConnectRequest{421614});
  EXPECT_TRUE(is_token(token_of(first.url)));
  EXPECT_NE(token_of(first.url), token_of(second.url));
  EXPECT_EQ(first.url, "http://localhost:" + std::to_string(fixture.port()) + "/bridge/" + token_of(first.url));
  EXPECT_EQ(fixture.bridge().session_count(), 2u);
  // Compared as text, so the order of the members counts too.
  EXPECT_EQ(request_json(ConnectRequest{421614}), R"({"kind":"metamask_connect","chain_id":421614})");
}

TEST(BridgeRoutes, ServesALiveSessionUntilItIs300SecondsOld) {
  BridgeFixture fixture;
  const auto opened = fixture.bridge().open_session(SignRequest{412346, "0xab", "hello"});
  const auto token = token_of(opened.url);
  // Loading the page does not use the session up; the user may reload it.
  for (int load = 0; load < 2; ++load) {
    const auto page = fixture.get_page(token, fixture.host());
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("cache-control"), "no-store");
    EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
    EXPECT_THAT(page.body, ::testing::HasSubstr("Allow reading your files"));
  }
  // 299.9 s is still served, and the 100 ms added below make exactly 300 s, which is already too
  // old.
  fixture.age(299'900ms);
  EXPECT_EQ(fixture.get_page(token, fixture.host()).status, 200u);
  fixture.age(100ms);
  const auto expired = fixture.get_page(token, fixture.host());
  EXPECT_EQ(expired.status, 410u);
  EXPECT_EQ(expired.body, kBridgeExpiredText);
  // Looking up an expired session refuses it but leaves it in the table.
  EXPECT_EQ(fixture.bridge().session_count(), 1u);
  // Purged only by the next session.
  fixture.bridge().open_session(ConnectRequest{1});
  // Still 1, because opening the new session removed the expired one; without that purge it would
  // be 2.
  EXPECT_EQ(fixture.bridge().session_count(), 1u);
}

TEST(BridgeRoutes, ShowsThePageOnlyUnderTheLoopbackHostName) {
  BridgeFixture fixture;
  const auto token = token_of(fixture.bridge().open_session(ConnectRequest{1}).url);
  const std::string port = std::to_string(fixture.port());
  // The Host header has to match as exact text. The list varies one thing at a time: numeric
  // address, letter case, no port, the wrong port, a leading zero in the port, no host at all, a
  // space, and a suffix.
  const std::vector<std::string> refused_hosts = {
      "127.0.0.1:" + port, "LOCALHOST:" + port, "localhost", "localhost:" + std::to_string(fixture.port() + 1),
      "localhost:0" + port, "", "localhost :" + port, "localhost:" + port + ".example"};
  for (const auto& host : refused_hosts) {
    const auto page = fixture.get_page(token, host);
    EXPECT_EQ(page.status, 403u) << host;
    EXPECT_EQ(page.body, "open this page via http://localhost") << host;
    EXPECT_EQ(page.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(fixture.get_page(token, fixture.host()).status, 200u);
  // Under the right host name an unknown token gets the same status as an expired one.
  EXPECT_EQ(fixture.get_page(std::string(64, 'a'), fixture.host()).status, 410u);
  // A percent-encoded token is decoded before the lookup.
  char escaped[4];
  // Writes the first character as an escape, for example "3" as "%33": three characters and the
  // terminating null fill the buffer.
  std::snprintf(escaped, sizeof escaped, "%%%02x", static_cast<unsigned>(token[0]));
  EXPECT_EQ(fixture.get_page(escaped + token.substr(1), fixture.host()).status, 200u);
}

TEST(BridgeRoutes, TakesOneResultFromThePageOrigin) {
  BridgeFixture fixture;
  auto opened = fixture.bridge().open_session(ConnectRequest{1});
  const auto token = token_of(opened.url);
  const std::string body = R"({"kind":"address","address":"0x8ba1f109551bd432803012645ac136ddd64dba72"})";
  const std::string host = "Host: " + fixture.host();
  const std::string json = "Content-Type: application/json";
  const std::string port = std::to_string(fixture.port());
  // Each set is wrong in one respect: no Origin, or one that is null or differs in host, port or
  // scheme; then a right Origin with a numeric Host, and finally no Host from the test.
  const std::vector<std::vector<std::string>> forbidden = {
      {host, json},
      {host, json, "Origin: null"},
      {host, json, "Origin: http://127.0.0.1:" + port},
      {host, json, "Origin: http://localhost:" + std::to_string(fixture.port() + 1)},
      {host, json, "Origin: https://localhost:" + port},
      {"Host: 127.0.0.1:" + port, json, "Origin: http://localhost:" + port},
      {json, "Origin: http://localhost:" + port},
  };
  for (const auto& headers : forbidden) {
    const auto reply = fixture.post_result(token, body, headers);
    EXPECT_EQ(reply.status, 403u) << headers.back();
    EXPECT_EQ(reply.body, "forbidden");
  }
  // Refused posts do not use the session up, so the real page can still answer.
  EXPECT_TRUE(fixture.bridge().page_session(token).has_value());
  const auto delivered = fixture.post_result(token, body, fixture.page_headers());
  EXPECT_EQ(delivered.status, 204u);
  EXPECT_EQ(delivered.body, "");
  // The result was handed over before the 204 was seen, so it can be received afterwards.
  auto received = runtime::block_on(opened.reply.recv());
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(std::get<AddressResult>(*received).address, "0x8ba1f109551bd432803012645ac136ddd64dba72");
  // The first result ended the session: a second post and a reload both get 410, and the table is
  // empty at once, without waiting for a purge.
  EXPECT_EQ(fixture.post_result(token, body, fixture.page_headers()).status, 410u);
  EXPECT_EQ(fixture.get_page(token, fixture.host()).status, 410u);
  EXPECT_EQ(fixture.bridge().session_count(), 0u);
}

TEST(BridgeRoutes, AnAnsweredSessionTellsThePageItsWaitersVerdict) {
  BridgeFixture fixture;
  const std::string body = R"({"kind":"address","address":"0x8ba1f109551bd432803012645ac136ddd64dba72"})";
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "taken");
    // With true, the session carries a refusal channel on which the waiter gives its verdict.
    auto opened = fixture.bridge().open_session(ConnectRequest{1}, true);
    ASSERT_TRUE(opened.refusal);
    // The post needs a thread of its own because it returns only after the verdict, which this
    // thread gives further down.
    auto posted = std::async(std::launch::async, [&] {
      return fixture.post_result(token_of(opened.url), body, fixture.page_headers());
    });
    // The page waits while the waiter judges what it got.
    ASSERT_TRUE(runtime::block_on(opened.reply.recv()).has_value());
    // Still unanswered after 200 ms, although the result has already reached the waiter.
    EXPECT_EQ(posted.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    if (refused) opened.refusal->send("Not this one.");
    // Dropping the channel releases the page: with a text sent before it the reply is 409 with
    // that text, without one it is 204.
    opened.refusal.reset();
    const auto reply = posted.get();
    EXPECT_EQ(reply.status, refused ? 409u : 204u);
    EXPECT_EQ(reply.body, refused ? "Not this one." : "");
  }
}

TEST(BridgeRoutes, RefusesBodiesThatAreNoResultBeforeLookingAtTheSession) {
  BridgeFixture fixture;
  auto opened = fixture.bridge().open_session(SignRequest{1, "0xab", "m"});
  const auto token = token_of(opened.url);
  const std::string host = "Host: " + fixture.host();
  const std::string origin = "Origin: http://" + fixture.host();
  const std::string json = "Content-Type: application/json";
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    unsigned status;
  };
  // 415 stands for a missing or wrong media type, 400 for bytes that are not one JSON document,
  // and 422 for valid JSON that does not describe a result.
  const std::vector<Case> cases = {
      {"no content type", {host, origin}, R"({"kind":"signature","sig":"0x1"})", 415},
      {"text content type", {host, origin, "Content-Type: text/plain"}, R"({"kind":"signature","sig":"0x1"})", 415},
      {"not JSON", {host, origin, json}, R"({"kind":"signature",)", 400},
      {"trailing bytes", {host, origin, json}, R"({"kind":"signature","sig":"0x1"} x)", 400},
      {"unknown kind", {host, origin, json}, R"({"kind":"signatures","sig":"0x1"})", 422},
      {"no kind", {host, origin, json}, R"({"sig":"0x1"})", 422},
      {"member missing", {host, origin, json}, R"({"kind":"signature","hash":"0x1"})", 422},
      {"member twice", {host, origin, json}, R"({"kind":"signature","sig":"0x1","sig":"0x2"})", 422},
      {"member of another type", {host, origin, json}, R"({"kind":"signature","sig":1})", 422},
      {"an array", {host, origin, json}, R"(["signature","0x1"])", 422},
      // The body is refused before the Origin is looked at.
      {"no origin and not JSON", {host, json}, "{", 400},
  };
  for (const auto& c : cases) {
    const auto reply = fixture.post_result(token, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    // None of the refusals may cost the user the session, so it is checked after each case.
    EXPECT_TRUE(fixture.bridge().page_session(token).has_value()) << c.name;
  }
  // Announced beyond the 2 MiB limit: refused before any byte of it is read.
  const auto oversized = test_support::raw_http(
      fixture.port(), "POST /bridge/" + token + "/result HTTP/1.1\r\n" + host + "\r\n" + origin + "\r\n" + json +
                          "\r\nContent-Length: 3145728\r\nConnection: close\r\n\r\n{");
  EXPECT_EQ(oversized.status, 413u);
  EXPECT_TRUE(fixture.bridge().page_session(token).has_value());
  // An extra member is ignored.
  EXPECT_EQ(fixture.post_result(token, R"({"sig":"0x1","extra":[1],"kind":"signature"})", fixture.page_headers()).status,
            204u);
  // In the body just posted "kind" came last, so the result is read whatever the order of its
  // members.
  EXPECT_EQ(std::get<SignatureResult>(*runtime::block_on(opened.reply.recv())).sig, "0x1");
}

TEST(BridgeRoutes, AnswersOtherPathsAndMethodsAsTheServerDoes) {
  BridgeFixture fixture;
  // Sends the request line exactly as written, so that odd paths such as "/bridge/%zz" reach the
  // server unchanged.
  const auto get = [&](const std::string& line) {
    return test_support::raw_http(fixture.port(), line + "\r\nHost: " + fixture.host() + "\r\nConnection: close\r\n\r\n").status;
  };
  EXPECT_EQ(get("GET /bridge HTTP/1.1"), 404u);
  EXPECT_EQ(get("GET /bridge/ HTTP/1.1"), 404u);
  EXPECT_EQ(get("GET /bridge/a/b/c HTTP/1.1"), 404u);
  // A known path with the wrong method gives 405, while the paths above match no route and give
  // 404.
  EXPECT_EQ(get("GET /bridge/abc/result HTTP/1.1"), 405u);
  EXPECT_EQ(get("POST /bridge/abc HTTP/1.1"), 405u);
  // "%zz" is not a valid escape, so the request is refused as malformed instead of being looked
  // up.
  EXPECT_EQ(get("GET /bridge/%zz HTTP/1.1"), 400u);
}

TEST(BridgeService, DeliversOnlyToALiveSessionWithAWaiter) {
  BridgeFixture fixture;
  auto late = fixture.bridge().open_session(ConnectRequest{1});
  fixture.age(300s);
  // Delivering to an expired session fails and also removes it, unlike loading its page, which
  // leaves it in the table.
  EXPECT_FALSE(fixture.bridge().deliver_result(token_of(late.url), AddressResult{"0x1"}));
  EXPECT_EQ(fixture.bridge().session_count(), 0u);

  std::string gone_token;
  {
    // Leaving the block destroys the opened session's handle, and with it the receiving end: the
    // token is still young, but nobody waits for a result.
    auto gone = fixture.bridge().open_session(ConnectRequest{1});
    gone_token = token_of(gone.url);
  }
  EXPECT_FALSE(fixture.bridge().deliver_result(gone_token, AddressResult{"0x1"}));
  EXPECT_FALSE(fixture.bridge().deliver_result("", AddressResult{"0x1"}));
}

TEST(BridgeService, WaiterEndsWithTheResultTheRejectionOrTheTimeOut) {
  // With a virtual clock the time-out at the end of the test need not take real minutes.
  auto clock = std::make_shared<runtime::VirtualClock>();
  BridgeFixture fixture(clock);
  auto& bridge = fixture.bridge();
  // The page answers as soon as the browser is asked to open it.
  fixture.browser().set_action([&](const std::string& url) {
    // The result is delivered from inside the browser's open call and must be kept for the waiter.
    EXPECT_TRUE(bridge.deliver_result(token_of(url), ErrorResult{"Cancelled by user"}));
  });
  // An error result from the page ends the wait as an Unauthorized error carrying the page's text.
  auto rejected = test_support::error_of(bridge.request_in_browser(ConnectRequest{1}));
  EXPECT_EQ(rejected.text(), "Cancelled by user");
  EXPECT_EQ(rejected.code(), ErrorCode::Unauthorized);

  fixture.browser().set_action([&](const std::string& url) {
    EXPECT_TRUE(bridge.deliver_result(token_of(url), AddressResult{"0xab"}));
  });
  const auto [url, result] = runtime::block_on(bridge.request_in_browser(ConnectRequest{1}));
  EXPECT_EQ(std::get<AddressResult>(result).address, "0xab");
  // The address returned beside the result is the one the browser was asked to open.
  EXPECT_EQ(fixture.browser().opened().back(), url);

  // With no action set the browser opens nothing and no answer comes, which leaves only the
  // time-out.
  fixture.browser().set_action({});
  const std::size_t before = fixture.bridge().session_count();
  auto timed_out = test_support::error_of(bridge.request_in_browser(ConnectRequest{1}));
  EXPECT_EQ(timed_out.text(), "Timed out waiting for MetaMask in the browser.");
  EXPECT_EQ(timed_out.code(), ErrorCode::NotReady);
  EXPECT_EQ(fixture.bridge().session_count(), before + 1) << "the waiter leaves its session";
}

TEST(BridgeService, ARequestGivenUpTakesItsSessionAndRefusesALateResult) {
  BridgeFixture fixture;
  // Fulfilled when the browser is asked to open the page, so the test gives up only once the
  // session exists.
  std::promise<std::string> asked;
  fixture.browser().set_action([&](const std::string& url) { asked.set_value(url); });
  runtime::CancelToken give_up;
  // Gives true if the bridge answered first and false if the token was cancelled first, in which
  // case the race abandons the request. Bridge and token are parameters instead of captures
  // because a coroutine's frame keeps its parameters but not the lambda object.
  auto request = [](BridgeService& bridge, runtime::CancelToken token) -> runtime::Task<bool> {
    auto outcome = co_await runtime::race(bridge.request_in_browser(ConnectRequest{1}), token.cancelled());
    co_return outcome.index() == 0;
  };
  // Runs on the fixture's runtime, which leaves this thread free to wait for the page address and
  // then cancel.
  auto waiting = runtime::spawn_job(fixture.runtime().executor(), request(fixture.bridge(), give_up));
  const std::string url = asked.get_future().get();
  EXPECT_TRUE(fixture.bridge().page_session(token_of(url)));
  give_up.cancel();
  EXPECT_FALSE(runtime::block_on(waiting.join()));
  EXPECT_FALSE(fixture.bridge().page_session(token_of(url))) << "the page can no longer be read";
  // A result posted after the request was given up finds no session, so the page learns that it
  // was not taken.
  EXPECT_FALSE(fixture.bridge().deliver_result(token_of(url), AddressResult{"0x1"}));
}

// Withdrawing is weaker than giving up: the token goes to the request itself, which hides the page
// but goes on waiting, because a transaction the wallet has already sent cannot be called back.
TEST(BridgeService, AWithdrawnRequestHidesItsPageButStillTakesAHashTheWalletAlreadyGot) {
  BridgeFixture fixture;
  std::promise<std::string> asked;
  fixture.browser().set_action([&](const std::string& url) { asked.set_value(url); });
  runtime::CancelToken withdraw;
  const TxRequest request{412346, "0x" + std::string(40, 'a'), "0x" + std::string(40, 'b'), "0x", "0x0"};
  auto waiting =
      runtime::spawn_job(fixture.runtime().executor(), fixture.bridge().request_in_browser(request, withdraw));
  const std::string url = asked.get_future().get();
  EXPECT_EQ(fixture.bridge().waiting_pages(), (std::vector<WaitingPage>{{"metamask_tx", url}}));
  // Read before the withdrawal, so that the comparison below sees that hiding the page counted as
  // a change.
  const auto before = fixture.bridge().changes();

  withdraw.cancel();
  // The withdrawal is handled on the runtime's threads, so the test polls for its effect, for at
  // most 200 x 10 ms = 2 s.
  for (int i = 0; i < 200 && fixture.bridge().page_session(token_of(url)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fixture.get_page(token_of(url), fixture.host()).status, 410u) << "no new confirmation can start";
  EXPECT_TRUE(fixture.bridge().waiting_pages().empty()) << "the window no longer offers it";
  EXPECT_GT(fixture.bridge().changes(), before);
  const std::string hash = "0x" + std::string(64, 'c');
  // The page cannot be loaded any more, yet its post is still accepted: the same token gets 410
  // for a GET and 204 for the hash.
  EXPECT_EQ(fixture.post_result(token_of(url), R"({"kind":"tx_hash","hash":")" + hash + R"("})", fixture.page_headers())
                .status,
            204u);
  // The wait ends with the hash as if nothing had been withdrawn.
  const auto [answered, result] = runtime::block_on(waiting.join());
  EXPECT_EQ(answered, url);
  EXPECT_EQ(std::get<TxHashResult>(result).hash, hash);

  // A hash that comes in the same moment as the withdrawal is never lost between the two.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // A promise can be fulfilled only once, so each round needs its own.
    std::promise<std::string> opened;
    fixture.browser().set_action([&](const std::string& page) { opened.set_value(page); });
    runtime::CancelToken taken_back;
    auto wait = runtime::spawn_job(fixture.runtime().executor(), fixture.bridge().request_in_browser(request, taken_back));
    const std::string page = opened.get_future().get();
    // Nothing waits between the cancel and the delivery, so the hash may arrive before, during or
    // after the handling of the withdrawal. The rounds are there to meet different interleavings,
    // and each one must deliver.
    taken_back.cancel();
    EXPECT_TRUE(fixture.bridge().deliver_result(token_of(page), TxHashResult{hash}));
    EXPECT_EQ(std::get<TxHashResult>(runtime::block_on(wait.join()).second).hash, hash);
  }
}

TEST(BridgeService, ListsThePagesThatWaitOldestFirstUntilEachEnds) {
  BridgeFixture fixture;
  auto& bridge = fixture.bridge();
  auto first = bridge.open_session(TxRequest{1, "0x1", "0x2", "0x", "0x0"});
  // The steps of one second give the sessions distinct ages, so their order in the list is
  // determined.
  fixture.age(1s);
  auto second = bridge.open_session(SignRequest{1, "0x1", "read"});
  fixture.age(1s);
  auto third = bridge.open_session(ConnectRequest{1});
  EXPECT_EQ(bridge.waiting_pages(), (std::vector<WaitingPage>{{"metamask_tx", first.url},
                                                              {"metamask_sign", second.url},
                                                              {"metamask_connect", third.url}}));
  // A session leaves the list in three ways, checked in turn: by its answer, by being withdrawn,
  // and by its age.
  EXPECT_TRUE(bridge.deliver_result(token_of(second.url), SignatureResult{"0x"}));
  bridge.withdraw(third.url);
  EXPECT_EQ(bridge.waiting_pages(), (std::vector<WaitingPage>{{"metamask_tx", first.url}}));
  // The first session is now 1 + 1 + 299 = 301 s old, past the limit of 300.
  fixture.age(299s);
  EXPECT_TRUE(bridge.waiting_pages().empty()) << "an expired page is not offered";
}

TEST(BridgeService, AFailingBrowserIsLoggedWithoutTheTokenAndStillWaited) {
  BridgeFixture fixture;
  // Must exist before the request starts, or the record of the failed opening would be missed.
  logging::Capture capture;
  std::thread poster;
  fixture.browser().set_action([&](const std::string& url) {
    // The user opens the logged page by hand and the page posts, a little later.
    poster = std::thread([&fixture, token = token_of(url)] {
      // The delay lets the throw below come first, so the result arrives while the bridge is
      // already waiting despite the failure.
      std::this_thread::sleep_for(100ms);
      fixture.post_result(token, R"({"kind":"address","address":"0xcd"})", fixture.page_headers());
    });
    // A browser that cannot be started does not end the request: the error goes to the log and the
    // wait continues.
    throw NodeError::io(std::make_error_code(std::errc::no_such_file_or_directory), "xdg-open: not found");
  });
  const auto [url, result] = runtime::block_on(fixture.bridge().request_in_browser(ConnectRequest{1}));
  // Joined before the checks, since destroying a thread that is still joinable ends the program.
  poster.join();
  EXPECT_EQ(std::get<AddressResult>(result).address, "0xcd");
  const auto records = capture.find("không mở được trình duyệt; người dùng tự mở đường dẫn");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Info);
  EXPECT_EQ(records[0].target, "vortan_node::features::metamask_bridge::service");
  // The token is replaced by an ellipsis: whoever holds the full address could load the page, so
  // it stays out of the log.
  EXPECT_EQ(records[0].field("url"), "http://localhost:" + std::to_string(fixture.port()) + "/bridge/…");
  EXPECT_EQ(records[0].field("error"), "xdg-open: not found");
  // Looks through the fields of every captured record, not only the one above, for the token.
  for (const auto& record : capture.records()) {
    for (const auto& field : record.fields) EXPECT_EQ(field.value.find(token_of(url)), std::string::npos);
  }
}

TEST(BridgeService, ConnectedAddressIsCheckedBeforeItIsTrusted) {
  // Mixed case is accepted, and the address is written back in lower case.
  EXPECT_EQ(service::connected_address(AddressResult{"0x8BA1f109551bD432803012645Ac136ddd64DBA72"}).text(),
            "0x8ba1f109551bd432803012645ac136ddd64dba72");
  // An address one digit short, a text that is no address, and a well-formed address inside the
  // wrong kind of result: the last fails on its type, before its text matters.
  const std::vector<std::pair<BridgeResult, std::string>> refused = {
      {AddressResult{"0x8ba1f109551bd432803012645ac136ddd64dba7"}, "The MetaMask bridge returned an invalid account address."},
      {AddressResult{"<script>"}, "The MetaMask bridge returned an invalid account address."},
      {SignatureResult{"0x8ba1f109551bd432803012645ac136ddd64dba72"}, "The MetaMask bridge returned no account."},
  };
  for (const auto& [result, text] : refused) {
    try {
      service::connected_address(result);
      ADD_FAILURE() << text;
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Chain);
      EXPECT_EQ(error.text(), text);
    }
  }
}

// A client that opens connections and sends nothing can hold only the cap's worth, and only
// for the head's time limit; a newcomer takes the place of the oldest, and the others still get
// served.
TEST(ControlServer, CapsTheConnectionsOneClientHolds) {
  // Small limits keep the test short: four connections fill the server, and a silent one is
  // dropped after 300 ms.
  http::ServerLimits limits;
  limits.max_connections = 4;
  limits.head_timeout = 300ms;
  limits.io_timeout = 300ms;
  BridgeFixture fixture(std::make_shared<runtime::SystemClock>(), limits);
  std::vector<int> held;
  // Fills the cap. The loop below then waits until the server has counted all four, since a
  // connection can be established for the client before the server has accepted it.
  for (int i = 0; i < 4; ++i) held.push_back(test_support::connect_loopback(fixture.port()));
  while (fixture.server().open_connections() < 4) std::this_thread::sleep_for(5ms);
  const int newcomer = test_support::connect_loopback(fixture.port());
  char byte = 0;
  // Blocks until the server ends the connection; 0 means it was closed and -1 that it was reset,
  // and either will do.
  EXPECT_LE(::recv(held.front(), &byte, 1, 0), 0) << "the oldest connection makes room for the newcomer";
  ::close(held.front());
  // The newcomer takes the place of the closed connection, so the loop below closes each
  // descriptor once.
  held.erase(held.begin());
  held.push_back(newcomer);
  // The held connections time out; then the port serves again.
  for (const int fd : held) {
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
  while (fixture.server().open_connections() > 0) std::this_thread::sleep_for(5ms);
  // The token is unknown, so 410 is the normal answer here; what matters is that the server
  // answers at all.
  EXPECT_EQ(fixture.get_page(std::string(64, 'a'), fixture.host()).status, 410u);
}

TEST(ControlServer, StopsGracefully) {
  runtime::Runtime runtime(2);
  // Port 0 lets the system choose a free port, which port() then reports.
  http::Server server(runtime.executor(), 0);
  const auto port = server.port();
  auto release = std::make_shared<std::promise<void>>();
  // Shared because the handler and the blocking job each keep a copy of the future.
  auto released = release->get_future().share();
  std::atomic<bool> handling{false};
  http::Router router;
  // Holds its request open until the test releases it. The wait goes through run_blocking so that
  // it does not occupy one of the runtime's two threads, which the server needs for the stop.
  router.add("GET", "/slow", [&handling, released](http::ServerRequest, http::PathParams) -> runtime::Task<http::ServerReply> {
    handling = true;
    auto waiting = [released] { released.wait(); };
    co_await runtime::run_blocking(std::move(waiting));
    co_return http::ServerReply::text(200, "finished");
  });
  runtime::CancelToken stop;
  auto serving = boost::asio::co_spawn(runtime.executor(), server.serve(std::move(router), stop), boost::asio::use_future);
  // The request does not ask for the connection to be closed, so the "close" header checked at the
  // end is the server's own doing.
  std::future<test_support::RawReply> slow = std::async(std::launch::async, [port] {
    return test_support::raw_http(port, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  // A second connection that sends nothing. The stop is given only once the handler is running and
  // both connections are open, so it meets one of each kind.
  const int idle = test_support::connect_loopback(port);
  while (!handling || server.open_connections() < 2) std::this_thread::sleep_for(5ms);
  stop.cancel();
  char byte = 0;
  EXPECT_LE(::recv(idle, &byte, 1, 0), 0) << "an idle connection is closed at the stop";
  ::close(idle);
  // Cancelling closes the idle connection at once, but serve() does not return while a handler is
  // still at work.
  EXPECT_EQ(serving.wait_for(100ms), std::future_status::timeout) << "the stop waits for the request in hand";
  // Lets the handler finish; its client must still get the complete reply although the stop has
  // begun.
  release->set_value();
  const auto reply = slow.get();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "finished");
  EXPECT_EQ(reply.header("connection"), "close");
  // Waits for serve() to return and rethrows whatever it may have thrown.
  serving.get();
  EXPECT_EQ(test_support::connect_loopback(port), -1) << "nothing listens after the stop";
}

TEST(ControlServer, ListensOnIpv4LoopbackOnlyAndReportsABusyPort) {
  runtime::Runtime runtime(1);
  http::Server server(runtime.executor(), 0);
  // Tries the same port number on the IPv6 loopback address, where a server bound to both families
  // would answer.
  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(server.port());
  address.sin6_addr = in6addr_loopback;
  EXPECT_NE(::connect(v6, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(v6);
  try {
    // The port is taken while the server is constructed, so the clash shows here and not later in
    // serve().
    http::Server second(runtime.executor(), server.port());
    FAIL() << "two servers on one port";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Network);
    // Only the beginning is compared, because the rest of the text depends on the system.
    EXPECT_THAT(error.text(), ::testing::StartsWith("Could not open the local control port: "));
  }
}

}  // namespace
}  // namespace vortan::features::metamask_bridge
