/*
 * Runs relay connections against relay servers, on a clock that the tests move by hand. A node's
 * key names it to the relay, and its inbox queues what the connection's callbacks hand over until
 * the test thread takes it out. The fixture makes the connections on its own runtime and checks at
 * teardown that nothing else holds the clock. Tests of retries and keep-alive wait for real
 * progress, a status or a parked sleep, before they rely on a step of the clock. The last tests
 * put a set of relays through list changes and compare what each server recorded.
 */
#include "net/relay_client/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <malloc.h>

#include <condition_variable>
#include <deque>

#include "base/hex.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "net/relay_client/relay_set.hpp"
#include "net/relay_protocol/protocol.hpp"
#include "net/relays.hpp"
#include "store/db/db.hpp"
#include "support/http_server.hpp"
#include "support/peer_exchanges.hpp"
#include "support/relay_server.hpp"
#include "test_support/process.hpp"
#include "test_support/sanitizers.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::net::relay_client {
namespace {

using net::NodeKey;
using relay_protocol::kMaxDatagramBytes;
using runtime::Duration;
using runtime::Task;
using testing::RelayServer;
using testing::eventually;
using namespace std::chrono_literals;

// Real time, not the virtual clock: it bounds a wait on the inbox and passes in full only when
// nothing arrives.
constexpr auto kPatience = 10s;

// The datagrams and peer-gone notices one node's relays have handed over.
class Inbox {
 public:
  struct Datagram {
    std::string relay;
    EndpointId from;
    std::string text;
  };

  // The callbacks keep a bare pointer to this inbox, so it must stay alive for as long as a
  // connection can call them.
  RelayEvents events() {
    RelayEvents events;
    // The span does not own its bytes, so they are copied into a string before the callback
    // returns. Building it from iterators keeps zero bytes too.
    events.datagram = [this](const RelayUrl& relay, const EndpointId& from, std::span<const std::uint8_t> bytes) {
      std::lock_guard lock(mutex_);
      datagrams_.push_back({relay.text(), from, std::string(bytes.begin(), bytes.end())});
      changed_.notify_all();
    };
    events.peer_gone = [this](const RelayUrl&, const EndpointId& peer) {
      std::lock_guard lock(mutex_);
      gone_.push_back(peer);
      changed_.notify_all();
    };
    return events;
  }

  // The next datagram; none when none arrives in time.
  std::optional<Datagram> next() {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so a datagram that came earlier is returned at
    // once. A peer-gone notice signals the same variable, and the condition sends such a wake-up
    // back to waiting.
    if (!changed_.wait_for(lock, kPatience, [&] { return !datagrams_.empty(); })) return std::nullopt;
    auto datagram = std::move(datagrams_.front());
    datagrams_.pop_front();
    return datagram;
  }

  // Waits as next() does, but on a queue of its own: a notice never uses up a datagram, and the
  // order between the two kinds is not kept.
  std::optional<EndpointId> next_gone() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [&] { return !gone_.empty(); })) return std::nullopt;
    auto peer = gone_.front();
    gone_.pop_front();
    return peer;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Datagram> datagrams_;
  std::deque<EndpointId> gone_;
};

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  // A view, not a copy: the text must outlive its use. A temporary such as `large + "x"` lasts
  // until the end of the full expression, which covers the send it is passed to.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A node as far as the relays see it: a key and what arrives for it.
struct Node {
  // Shared, because each connection is given the same key object. Every node generates its own, so
  // two nodes in a test have different ids.
  std::shared_ptr<const NodeKey> key = std::make_shared<const NodeKey>(NodeKey::generate());
  Inbox inbox;

  // The hex form is the one in which the server's events and registered() name a node.
  std::string id() const { return hex::encode(key->public_key()); }
};

class RelayConnectionTest : public ::testing::Test {
 protected:
  // A closed connection unwinds on the runtime: its sleep on the virtual clock leaves the clock's
  // queue only once the runtime has run the cancellation. Torn down before that, the sleep would
  // stay parked in the clock, holding the connection, which holds the clock.
  ~RelayConnectionTest() override {
    // This runs after the test body's own connections are destroyed and before the fixture's
    // members are. A count of 1 means that only clock_ itself is left.
    EXPECT_TRUE(eventually([&] { return clock_.use_count() == 1; })) << "a connection still runs";
  }

  runtime::Runtime runtime_{2};
  std::shared_ptr<runtime::VirtualClock> clock_ =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);

  std::unique_ptr<RelayConnection> connect(Node& node, const std::string& url) {
    // Returns without waiting for the relay. Callers wait with connected() for success, or with
    // settled() when the attempt may also fail.
    return std::make_unique<RelayConnection>(runtime_.executor(), RelayUrl::parse(url), node.key, clock_,
                                             node.inbox.events(), platform::LookupParty::RelayList);
  }

  bool connected(const RelayConnection& connection) {
    return eventually([&] { return connection.status().connected; });
  }

  // Sends `text` from one relay connection and checks that `to` receives exactly it.
  ::testing::AssertionResult delivers(RelayConnection& from, Node& to, const std::string& text) {
    // A send that succeeds does not prove arrival, so the inbox is read as well. It takes the
    // oldest queued datagram: one left unread from before would be compared instead and fail the
    // check.
    if (!from.send(to.key->public_key(), text_bytes(text))) return ::testing::AssertionFailure() << "not sent";
    const auto received = to.inbox.next();
    if (!received) return ::testing::AssertionFailure() << "nothing arrived";
    if (received->text != text) return ::testing::AssertionFailure() << "arrived: " << received->text;
    return ::testing::AssertionSuccess();
  }

  // Moves the clock past the sleep the connection has just begun.
  void pass_sleep(Duration period, std::size_t sleepers = 1) {
    // The count must match exactly: with two connections waiting, advancing at the first sleep
    // could leave the second one behind. A failed ASSERT leaves only this helper, and the calling
    // test goes on.
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == sleepers; }));
    clock_->advance(period);
  }
};

TEST_F(RelayConnectionTest, TwoNodesExchangeDatagramsThroughTheRelay) {
  RelayServer server;
  Node alice, bob;
  auto alice_relay = connect(alice, server.url());
  auto bob_relay = connect(bob, server.url());
  ASSERT_TRUE(connected(*alice_relay));
  ASSERT_TRUE(connected(*bob_relay));
  // The client's status and the server's record are separate, so the test waits for both
  // registrations to be recorded before it reads the set.
  ASSERT_TRUE(server.wait_for([](const auto& events) { return events.size() == 2; }));
  EXPECT_EQ(server.registered(), (std::set<std::string>{alice.id(), bob.id()}));

  ASSERT_TRUE(alice_relay->send(bob.key->public_key(), text_bytes("hello bob")));
  const auto at_bob = bob.inbox.next();
  ASSERT_TRUE(at_bob.has_value());
  EXPECT_EQ(at_bob->from, alice.key->public_key());
  EXPECT_EQ(at_bob->text, "hello bob");
  EXPECT_EQ(at_bob->relay, server.url());

  // The limit from both sides: kMaxDatagramBytes bytes arrive whole, and one byte more makes
  // send() return false.
  const std::string large(kMaxDatagramBytes, 'x');
  ASSERT_TRUE(bob_relay->send(alice.key->public_key(), text_bytes(large)));
  const auto at_alice = alice.inbox.next();
  ASSERT_TRUE(at_alice.has_value());
  EXPECT_EQ(at_alice->from, bob.key->public_key());
  EXPECT_EQ(at_alice->text, large);
  EXPECT_FALSE(bob_relay->send(alice.key->public_key(), text_bytes(large + "x"))) << "longer than a datagram";

  // A datagram for a node the relay does not hold comes back as a notice.
  Node absent;
  // send() returns true although nobody holds this id: its result says nothing about delivery. The
  // absence comes back later through the peer_gone callback.
  ASSERT_TRUE(alice_relay->send(absent.key->public_key(), text_bytes("anyone?")));
  EXPECT_EQ(alice.inbox.next_gone(), absent.key->public_key());
}

TEST_F(RelayConnectionTest, AnHttpsRelayIsReachedOnlyWithATrustedCertificate) {
  testing::TempDir folder;
  RelayServer server(testing::make_localhost_certificate(folder.path()));
  Node alice, bob;
  auto untrusting = connect(alice, server.url());
  // Without waiting for the first attempt to finish, "not connected" would also be true of an
  // attempt still under way, and the check would prove nothing.
  runtime_.block_on(untrusting->settled());
  EXPECT_FALSE(untrusting->status().connected) << "the certificate is not in the system's store";
  untrusting.reset();

  // The system's store is where the client looks; the variable points it at the test's certificate.
  ::setenv("SSL_CERT_FILE", (folder / "localhost.pem").c_str(), 1);
  auto alice_relay = connect(alice, server.url());
  auto bob_relay = connect(bob, server.url());
  // Kept in a variable instead of asserted here: a failing ASSERT would leave the test with the
  // process-wide variable still set for the tests after it.
  const bool both = connected(*alice_relay) && connected(*bob_relay);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(both);
  EXPECT_TRUE(delivers(*alice_relay, bob, "over tls"));
}

TEST_F(RelayConnectionTest, NothingIsSentWhileNotConnected) {
  Node alice, bob;
  auto relay = connect(alice, "http://127.0.0.1:" + std::to_string(testing::HttpServer::closed_port()) + "/");
  runtime_.block_on(relay->settled());
  EXPECT_FALSE(relay->status().connected);
  EXPECT_FALSE(relay->send(bob.key->public_key(), text_bytes("lost")));
}

TEST_F(RelayConnectionTest, ANewConnectionUnderTheSameIdReplacesTheOld) {
  RelayServer server;
  Node alice, bob;
  auto bob_relay = connect(bob, server.url());
  auto first = connect(alice, server.url());
  // The first must be in before the second is made, or it would be open which of them replaces the
  // other.
  ASSERT_TRUE(connected(*first));
  ASSERT_TRUE(connected(*bob_relay));
  auto second = connect(alice, server.url());
  ASSERT_TRUE(connected(*second));
  // The old connection object stays alive but does not take the id back: its retry sleeps on the
  // virtual clock, which this test never advances.
  ASSERT_TRUE(eventually([&] { return !first->status().connected; }));

  // The four are bob's registration and, for alice, the first registration, its removal and the
  // second registration.
  ASSERT_TRUE(server.wait_for([](const auto& events) { return events.size() == 4; }));
  const auto alice_events = [&] {
    std::vector<bool> registered;
    for (const auto& event : server.events()) {
      // Bob's registration may fall before or after alice's first, so only alice's events are
      // compared in order.
      if (event.id == alice.id()) registered.push_back(event.registered);
    }
    return registered;
  };
  EXPECT_EQ(alice_events(), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(delivers(*bob_relay, alice, "to the new one"));
}

// Completes once the connection has ended at least once.
Task<void> until_ended(const RelayConnection& connection) {
  auto receiver = connection.subscribe();
  // The value is marked as seen when it is read, so an ending that comes between this check and
  // changed() still wakes the wait. If changed() returns false, the wait is over even though
  // `ended` is still 0.
  while (receiver.borrow_and_update().ended == 0) {
    if (!co_await receiver.changed()) co_return;
  }
}

// Each new connection under the node's id makes the relay close the one before, which then waits to
// reconnect until it is closed here: nothing of a closed connection may stay behind.
TEST_F(RelayConnectionTest, AThousandConnectionsThatTheRelayClosedLeaveNoMemoryBehind) {
  RelayServer server;
  Node alice;
  auto current = connect(alice, server.url());
  runtime_.block_on(current->settled());
  ASSERT_TRUE(current->status().connected);
  const auto replace_times = [&](int times) {
    for (int i = 0; i < times; ++i) {
      // The new connection is made while the current one is open, which is what makes the relay
      // close the current one.
      auto next = connect(alice, server.url());
      runtime_.block_on(next->settled());
      ASSERT_TRUE(next->status().connected) << i;
      // Waits for the relay's close to reach the old connection before the assignment below
      // destroys it. Otherwise the test could measure connections closed from this side.
      runtime_.block_on(until_ended(*current));
      current = std::move(next);
    }
  };
  replace_times(100);  // the allocator's pools and the runtime's caches settle
  ::malloc_trim(0);
  // Free heap memory is handed back before each reading, so the difference shows what is still
  // held and not what the allocator keeps for reuse.
  const std::size_t before = testing::resident_bytes();
  replace_times(1'000);
  ::malloc_trim(0);
  if (testing::kMemoryBoundsMeasured) {
    // 2 MiB over 1,000 connections is about 2 KiB each, so even a small object left behind by
    // every connection would pass the bound.
    EXPECT_LT(testing::resident_bytes(), before + 2 * 1024 * 1024);
  }

}

TEST_F(RelayConnectionTest, ReconnectingDoublesItsDelayUpToAMinute) {
  Node alice;
  auto relay = connect(alice, "http://127.0.0.1:" + std::to_string(testing::HttpServer::closed_port()) + "/");
  // Each delay is twice the one before until the cap: after 32 s comes 60 s, not 64 s, and it
  // stays there.
  const Duration expected[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  // Starts at 1 because the first attempt is made without any sleep.
  std::uint64_t attempts = 1;
  for (const auto delay : expected) {
    // Both conditions are needed: the attempt has failed and its retry sleep is parked in the
    // clock. Advancing before that would move time that the sleep does not count.
    ASSERT_TRUE(eventually([&] { return relay->status().ended == attempts && clock_->sleepers() == 1; }));
    // Stops one millisecond short, then goes the rest of the way. For the 4 s delay the clock
    // moves 3,999 ms with no new attempt, and the last 1 ms brings it.
    clock_->advance(delay - 1ms);
    EXPECT_EQ(relay->status().attempts, attempts) << "retried before " << delay.count() << " ms";
    clock_->advance(1ms);
    ++attempts;
    ASSERT_TRUE(eventually([&] { return relay->status().attempts == attempts; })) << delay.count();
  }
}

TEST_F(RelayConnectionTest, AKilledRelayIsReconnectedOnceItIsBack) {
  RelayServer server;
  Node alice, bob;
  auto alice_relay = connect(alice, server.url());
  auto bob_relay = connect(bob, server.url());
  ASSERT_TRUE(connected(*alice_relay));
  ASSERT_TRUE(connected(*bob_relay));

  server.kill();
  // Both ends must have noticed the loss before the relay returns, so that what follows is a
  // reconnection and not the old connection living on.
  ASSERT_TRUE(eventually([&] { return !alice_relay->status().connected && !bob_relay->status().connected; }));
  server.restart();
  // One advance serves both connections, so it waits until both retry sleeps are parked.
  pass_sleep(kFirstRetry, 2);
  ASSERT_TRUE(connected(*alice_relay));
  ASSERT_TRUE(connected(*bob_relay));

  EXPECT_TRUE(delivers(*alice_relay, bob, "still there?"));
}

TEST_F(RelayConnectionTest, ARelayThatStopsAnsweringIsDropped) {
  RelayServer server;
  Node alice;
  auto relay = connect(alice, server.url());
  ASSERT_TRUE(connected(*relay));
  server.pause();
  // Each step of the clock sends a ping or finds the last one unanswered; the next sleep may not
  // have begun yet, so the clock keeps moving until the connection is given up.
  ASSERT_TRUE(eventually([&] {
    clock_->advance(kKeepAlive);
    return !relay->status().connected;
  }));
  // The loop above stops moving the clock at the first unconnected status, so no retry has had
  // time to run and end as well.
  EXPECT_EQ(relay->status().ended, 1u);
  server.resume();
  ASSERT_TRUE(eventually([&] {
    // Stepping repeatedly covers a retry sleep that had not begun at the first step, and also the
    // longer delay after a failed retry.
    clock_->advance(kFirstRetry);
    return relay->status().connected;
  }));
}

TEST_F(RelayConnectionTest, AListChangeAddsTheNewRelayBeforeRemovingTheOld) {
  RelayServer a, b, c;
  Node alice;
  RelaySet relays(runtime_.executor(), alice.key, clock_, alice.inbox.events(), platform::LookupParty::RelayList);
  const auto url = [](const RelayServer& server) { return RelayUrl::parse(server.url()); };

  runtime_.block_on(relays.apply({url(a), url(b)}));
  // any_connected() is satisfied by one relay, so each server is asked whether the node has
  // registered.
  ASSERT_TRUE(eventually([&] { return relays.any_connected() && a.registered().size() == 1 && b.registered().size() == 1; }));
  EXPECT_EQ(relays.urls(), (std::set<RelayUrl>{url(a), url(b)}));

  runtime_.block_on(relays.apply({url(b), url(c)}));
  EXPECT_EQ(relays.urls(), (std::set<RelayUrl>{url(b), url(c)}));
  // Event 0 at A is the registration and event 1 the removal. Both waits come before the at()
  // calls below, which throw when the event is not there yet.
  ASSERT_TRUE(a.wait_for([](const auto& events) { return events.size() == 2; }));
  ASSERT_TRUE(c.wait_for([](const auto& events) { return events.size() == 1; }));
  const auto added = c.events().at(0);
  const auto removed = a.events().at(1);
  EXPECT_TRUE(added.registered);
  EXPECT_FALSE(removed.registered);
  EXPECT_EQ(added.id, alice.id());
  EXPECT_EQ(removed.id, alice.id());
  // The times come from two servers, so the comparison needs a clock they share.
  EXPECT_LT(added.at_ns, removed.at_ns) << "C was registered before A let go";
  // B is in both lists. Reconnecting it would have added a removal and a second registration to
  // its events.
  EXPECT_EQ(b.events().size(), 1u) << "B kept its one connection";
  EXPECT_EQ(b.registered(), std::set<std::string>{alice.id()});

  const auto home = relays.home();
  ASSERT_TRUE(home.has_value());
  // Either remaining relay may be the home; what matters is that it is not the removed one.
  EXPECT_TRUE(*home == url(b) || *home == url(c));
  // A removed relay has no status at all, as opposed to one that says it is not connected.
  EXPECT_FALSE(relays.status(url(a)).has_value());
}

TEST_F(RelayConnectionTest, TheDownloadedRelayListConnectsEveryRelayItNames) {
  RelayServer a, b;
  testing::RelayListServer list;
  // A is named twice on purpose: the set built from the list must hold it once.
  list.publish({a.url(), b.url(), a.url()});
  testing::TempDir folder;
  db::Pool pool = runtime::block_on(db::open(folder / "node.db"));
  RelaysWatch watch(nullptr);
  runtime_.block_on(relays::load_at_start(watch, list.url(), pool));
  // The watch starts out null and is filled by the load; it is dereferenced below, hence ASSERT.
  ASSERT_NE(watch.borrow(), nullptr);

  Node alice;
  RelaySet relays(runtime_.executor(), alice.key, clock_, alice.inbox.events(), platform::LookupParty::RelayList);
  runtime_.block_on(relays.apply(watch.borrow()->relay_urls()));
  EXPECT_EQ(relays.urls(), (std::set<RelayUrl>{RelayUrl::parse(a.url()), RelayUrl::parse(b.url())}));
  EXPECT_TRUE(a.wait_for([](const auto& events) { return events.size() == 1; }));
  EXPECT_TRUE(b.wait_for([](const auto& events) { return events.size() == 1; }));
  EXPECT_TRUE(relays.status(RelayUrl::parse(a.url()))->connected);
  EXPECT_TRUE(relays.status(RelayUrl::parse(b.url()))->connected);
}

}  // namespace
}  // namespace vortan::net::relay_client
