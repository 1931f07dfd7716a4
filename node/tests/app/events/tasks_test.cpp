// The status publisher over a real node state (a database file, the mirror's read models and the
// order service, the chain out of reach): the events a wallet import makes it send, their keys held
// to the interface's list, and the order progress of the wallet's orders in the mirror.
#include "app/events/tasks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "base/runtime/runtime.hpp"
#include "app/hosting.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/proofs/repo.hpp"
#include "support/node_commands.hpp"
#include "support/recording_sink.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "support/view_node.hpp"
#include "support/wallet_texts.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::events {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using runtime::block_on;
using test_support::wallet_texts::kOtherAddress;
using test_support::wallet_texts::kOtherKey;
namespace sync = features::chain_sync;

// Each test changes the node's state, runs passes and reads what reached the sink. The sources are
// built from the node and the publisher from its configuration, so both must stay declared below
// it.
class NodePublisher : public ::testing::Test {
 protected:
  // The clock moves after the pass, so consecutive passes see times one second apart and the first
  // one sees the starting time.
  void pass() {
    block_on(publisher.pass(sources, sink, clock->monotonic()));
    clock->advance(1s);
  }
  // Payloads keep their sending order within a name, but the order between different names is
  // lost.
  std::map<std::string, std::vector<json>> emitted_by_name() const {
    std::map<std::string, std::vector<json>> by_name;
    for (const auto& [name, payload] : sink.events()) by_name[name].push_back(payload);
    return by_name;
  }

  testing::TempDir dir;
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<NodeState> node = test_support::open_view_node(dir.path(), test_support::unreachable_chain(), clock);
  api::events::PublisherSources sources = publisher_sources(node);
  api::events::StatusPublisher publisher{node->config.chain.chain_id == api::events::kDevelopmentChainId};
  test_support::RecordingSink sink;
};

TEST_F(NodePublisher, AWalletImportIsSentAsStatusWalletAndOrderProgress) {
  // These passes give the publisher its picture of a node without a wallet, so what is sent later
  // comes from the import and the orders.
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_TRUE(sink.events().empty()) << "no wallet: nothing changes, and there is no wallet view";

  block_on(test_support::on_node::import_wallet(*node, {{"private_key", kOtherKey}, {"password", "password 1"}}));
  // Both orders have three slots in their terms but only one seeded slot record, which gives 1
  // matched of 3.
  for (std::uint64_t id : {1, 2}) {
    test_support::seed_order(node->pool, id, sync::OrderTerms{kOtherAddress, "1000", "10", 100, 4096, 1, 3, 1, 3});
    test_support::seed_slot(node->pool, sync::SlotState{id, 0, "0xr", 32, std::nullopt, 1, "0", 0, 0, 0, std::nullopt});
  }
  // Rows seeded straight into the database are not counted as changes, so the counter is raised by
  // hand for the next pass to notice.
  ++node->change_counter;
  pass();

  const auto events = emitted_by_name();
  ASSERT_EQ(events.count("node://status"), 1U);
  test_support::expect_event_keys(events.at("node://status").at(0), "node://status");
  ASSERT_EQ(events.count("node://wallet-updated"), 1U);
  const json& wallet = events.at("node://wallet-updated").at(0);
  test_support::expect_event_keys(wallet, "node://wallet-updated");
  EXPECT_EQ(wallet.at("address"), kOtherAddress);
  EXPECT_EQ(wallet.at("usdg"), "0") << "a balance that cannot be read";
  ASSERT_EQ(events.count("node://order-progress"), 1U);
  const auto& progress = events.at("node://order-progress");
  ASSERT_EQ(progress.size(), 2U);
  EXPECT_EQ(progress[0], (json{{"matched_slots", 1}, {"order_id", "2"}, {"stage", "failed"}, {"total_slots", 3}}))
      << "newest order first; no open slot left and not all matched";
  for (const auto& record : progress) test_support::expect_event_keys(record, "node://order-progress");
}

TEST_F(NodePublisher, ABrowserWalletPageThatOpensOrEndsIsSentInTheStatusAtOnce) {
  // Set before the first pass, so that the later statuses differ by the page alone.
  node->bridge->set_port(47615);
  pass();
  // The status values sent by the next pass.
  const auto next_statuses = [this] {
    // The sink keeps everything it was sent, so only events past this count belong to the new
    // pass.
    const std::size_t before = sink.events().size();
    pass();
    std::vector<json> statuses;
    const auto events = sink.events();
    for (std::size_t i = before; i < events.size(); ++i) {
      if (events[i].first == "node://status") statuses.push_back(events[i].second);
    }
    return statuses;
  };
  // Within the status channel's five seconds: only a signalled change sends it this early.
  auto page = node->bridge->open_session(features::metamask_bridge::TxRequest{1, "0x1", "0x2", "0x", "0x0"});
  auto statuses = next_statuses();
  ASSERT_EQ(statuses.size(), 1U);
  EXPECT_EQ(statuses[0].at("bridge_pages"), (json::array({json{{"kind", "metamask_tx"}, {"url", page.url}}})));
  test_support::expect_event_keys(statuses[0], "node://status");

  // Ending the page is a signalled change too, so the very next pass reports an empty list instead
  // of waiting for the interval.
  node->bridge->withdraw(page.url);
  statuses = next_statuses();
  ASSERT_EQ(statuses.size(), 1U);
  EXPECT_EQ(statuses[0].at("bridge_pages"), json::array());
}

// A proof of a newer check is written by the proof task, not by a command: the status channel's own
// five seconds send it, and once.
TEST_F(NodePublisher, AProofOfANewerCheckIsSentInTheStatusOnce) {
  std::filesystem::create_directories(dir.path() / "shards");
  // The node becomes a host before the first pass, so this change is already known when the proof
  // is written.
  block_on(install_host(*node, config::ProviderConfig{dir.path() / "shards", 1 << 20}));
  pass();
  // Written directly, without raising change_counter, so no signal hurries the status and only its
  // interval can send it.
  block_on(node->pool.run([](db::Connection& c) {
    features::proofs::repo::set_state(c, kOtherAddress, 40, 2, features::proofs::ProofState::Accepted, std::nullopt,
                                      std::nullopt, std::nullopt, 1'700'000'003);
  }));
  // With the first pass at second 0, these run at seconds 1 to 12, long enough for the five-second
  // interval to come round twice. The single status shows that an unchanged one is not sent again.
  for (int i = 0; i < 12; ++i) pass();
  const auto events = emitted_by_name();
  ASSERT_EQ(events.count("node://status"), 1U);
  ASSERT_EQ(events.at("node://status").size(), 1U);
  // The Accepted state written above reads as both sent and ok; the time, period and step come
  // back unchanged.
  EXPECT_EQ(events.at("node://status").at(0).at("last_proof"),
            (json{{"at", 1'700'000'003}, {"ok", true}, {"period", 40}, {"sent", true}, {"step", 2}}));
}

TEST_F(NodePublisher, TheViewsOfANodeThatIsGoneFailAndTheCountersReadZero) {
  // The sources do not keep the node alive, so they outlive it here and have to answer without
  // one.
  node.reset();
  EXPECT_EQ(sources.command_changes(), 0U);
  EXPECT_EQ(sources.chain_changes(), 0U);
  EXPECT_THROW(block_on(sources.status()), NodeError);
  // The status source throws, yet the pass must neither let that out nor send a half-filled event.
  pass();
  EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace vortan::app::events
