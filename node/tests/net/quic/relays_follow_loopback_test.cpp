/*
 * Checks how a node's relay map follows the lists it is given, at start, through apply_relays, and
 * from a watched publisher through follow_relays. Each test starts its own node on the fixture's
 * runtime, changes the list, then compares relay_map, which holds the relays in use, with the
 * expected URLs. The comparison is by vector, so order counts.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "net/quic/peer_net.hpp"
#include "support/peer_exchanges.hpp"

namespace vortan::net::quic {
namespace {

RelayUrl url(std::string_view text) { return RelayUrl::parse(text); }

std::vector<RelayUrl> urls(std::initializer_list<std::string_view> texts) {
  std::vector<RelayUrl> out;
  for (auto text : texts) out.push_back(url(text));
  return out;
}

class PeerRelaysTest : public ::testing::Test {
 protected:
  // No list and an empty list differ: nullopt turns relays off for good, while an empty vector
  // leaves them open to later lists.
  std::shared_ptr<PeerNet> start_with(std::optional<std::vector<RelayUrl>> relays) {
    return runtime_.block_on(start(std::move(relays), config::NetworkConfig{}, NodeKey::generate(), nullptr));
  }

  // Outlives the nodes and tasks local to a test body, as the fixture is destroyed after it.
  runtime::Runtime runtime_{2};
};

TEST_F(PeerRelaysTest, WithoutARelayListRelaysStayDisabled) {
  auto net = start_with(std::nullopt);
  EXPECT_FALSE(net->applied_relays());
  runtime_.block_on(net->apply_relays(urls({"https://a.example/"})));
  EXPECT_FALSE(net->applied_relays());
  EXPECT_TRUE(net->relay_map().empty());
  EXPECT_FALSE(relay_addr_json(*net));
}

TEST_F(PeerRelaysTest, AnEmptyStartListIsKeptAndTheFirstListAddsEveryRelay) {
  auto net = start_with(std::vector<RelayUrl>{});
  ASSERT_TRUE(net->applied_relays());
  EXPECT_TRUE(net->applied_relays()->empty());
  // Three entries give two relays: parsing adds the missing slash and lowers the host's case, so
  // both spellings of a.example are one, and the map comes back sorted.
  runtime_.block_on(net->apply_relays(urls({"https://b.example", "https://a.example/", "https://A.example/"})));
  EXPECT_EQ(net->relay_map(), urls({"https://a.example/", "https://b.example/"}));
}

TEST_F(PeerRelaysTest, AChangedListAddsTheNewRelaysAndRemovesTheOldOnes) {
  auto net = start_with(urls({"https://a.example/", "https://b.example/"}));
  EXPECT_EQ(net->relay_map(), urls({"https://a.example/", "https://b.example/"}));
  runtime_.block_on(net->apply_relays(urls({"https://b.example/", "https://c.example/"})));
  EXPECT_EQ(net->relay_map(), urls({"https://b.example/", "https://c.example/"}));
  EXPECT_EQ(*net->applied_relays(), std::set<RelayUrl>({url("https://b.example/"), url("https://c.example/")}));
}

TEST_F(PeerRelaysTest, FollowingTheListAppliesEachPublishedListUntilCancelled) {
  auto net = start_with(std::vector<RelayUrl>{});
  RelaysWatch watch(nullptr);
  runtime::CancelToken cancel;
  auto task = boost::asio::co_spawn(runtime_.executor(), follow_relays(watch.subscribe(), net, cancel),
                                    boost::asio::use_future);
  Relays list;
  list.version = 1;
  list.relays.push_back(Relay{"eu", "https://relay-eu.example/", "wss://signal-eu.example/", {}});
  // An entry that does not parse is skipped without losing the valid one beside it.
  list.relays.push_back(Relay{"us", "not a url", "wss://signal-us.example/", {}});
  watch.send(std::make_shared<const Relays>(list));
  EXPECT_TRUE(testing::eventually([&] { return net->relay_map() == urls({"https://relay-eu.example/"}); }));
  cancel.cancel();
  // Waits for the coroutine to end and rethrows anything it threw.
  task.get();
}

TEST_F(PeerRelaysTest, FollowingEndsQuietlyWhenThePublisherIsGone) {
  auto net = start_with(std::vector<RelayUrl>{});
  auto watch = std::make_unique<RelaysWatch>(nullptr);
  // This token is never cancelled, so only the publisher's destruction can end the task; otherwise
  // get() would block.
  auto task = boost::asio::co_spawn(runtime_.executor(), follow_relays(watch->subscribe(), net, runtime::CancelToken{}),
                                    boost::asio::use_future);
  watch.reset();
  task.get();
  EXPECT_TRUE(net->relay_map().empty());
}

}  // namespace
}  // namespace vortan::net::quic
