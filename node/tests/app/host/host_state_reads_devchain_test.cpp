// The host state as the window reads it, again and again, on a provider (dev account 2) whose
// mirror holds its offer and its contract: the node reaches the chain through an endpoint that
// counts every request, as a small hosted plan counts them against its rate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "app/hosting.hpp"
#include "base/runtime/runtime.hpp"
#include "chain/types.hpp"
#include "features/storage/service.hpp"
#include "support/holding_rpc_proxy.hpp"
#include "support/matched_slot.hpp"
#include "support/node_commands.hpp"
#include "support/provider_node.hpp"
#include "support/view_keys.hpp"

namespace vortan::app::host {
namespace {

using nlohmann::json;
using runtime::block_on;

class HostStateReads : public test_support::MatchedSlotDevChain {
 protected:
  void SetUp() override {
    MatchedSlotDevChain::SetUp();
    match_a_slot(1000);
    held = *block_on(storage->find_shard(1, 0));
    sync_mirror();
    proxy.emplace(chain());
    test_support::Deployment proxied = deployment();
    proxied.rpc_url = proxy->url();
    node = test_support::provider_node(proxied, pool, dir.path() / "node", clock, dir.path() / "disk");
    block_on(test_support::on_node::import_wallet(
        *node, {{"private_key", deployment().accounts.at(2).private_key}, {"password", "password 1"}}));
    block_on(install_host(*node, config::ProviderConfig{dir.path() / "storage", 1 << 30}));
    const auto host = *block_on(host_handles(*node));
    host.offers->set_endpoint(R"({"id":"ab","addrs":[]})");
  }
  json run(std::string_view name, const json& req = nullptr) {
    return block_on(test_support::on_node::command(*node, name, req));
  }
  // The requests the node sent for `views` readings of the host state, and the last one read.
  std::pair<int, json> read_views(int views) {
    const int before = proxy->requests();
    json state;
    for (int i = 0; i < views; ++i) state = run("get_host_state");
    return {proxy->requests() - before, state};
  }
  std::string posted_at() const {
    return std::to_string(block_on(mirror->get_offer(account(2)))->posted_at);
  }

  std::optional<test_support::HoldingRpcProxy> proxy;
  features::storage::StoredShard held;
  std::shared_ptr<NodeState> node;
};

TEST_F(HostStateReads, AMirroredProviderCostsTheEndpointNothingPerViewAndShowsWhatItWrote) {
  const auto first = run("get_host_state");  // the market's timing is read once per run
  test_support::expect_view_keys(first, "HostState");
  EXPECT_EQ(first.at("offer").dump(),
            R"({"auto_match":true,"capacity_bytes":1048576,"max_duration":1000,"posted_at":)" + posted_at() +
                R"(,"price":")" + std::to_string(kMatchedPrice) + R"(","provider":")" + account(2) +
                R"(","tolerance_bps":0,"used_bytes":)" + std::to_string(held.size) + "}");
  EXPECT_EQ(first.at("collateral_locked"), chain::amount_text(chain::U256(held.collateral)));
  EXPECT_EQ(first.at("blockers"), json::array());
  EXPECT_EQ(first.at("paused"), nullptr);
  const auto [requests, again] = read_views(10);
  EXPECT_EQ(requests, 0) << "ten readings of a mirrored provider";
  EXPECT_EQ(again, first);

  // A new price posted by the node shows at once, before the mirror has seen it, at a read each.
  const auto posted = run("post_offer", {{"price", "2000"}, {"capacity_bytes", 1 << 20}, {"max_duration", 1000},
                                         {"tolerance_bps", 0}, {"auto_match", true}});
  ASSERT_EQ(posted.at("offer").at("price"), "2000");
  const auto [unseen, fresh] = read_views(3);
  EXPECT_EQ(fresh.at("offer").at("price"), "2000");
  EXPECT_LE(unseen, 3) << "one read of the offer a reading at the most";
  sync_mirror();
  const auto [seen, mirrored] = read_views(10);
  EXPECT_LE(seen, 1) << "the reading that finds the mirror caught up";
  EXPECT_EQ(mirrored.at("offer").at("price"), "2000");
  EXPECT_EQ(mirrored.at("offer").at("posted_at").dump(), posted_at());
  const auto [later, _] = read_views(10);
  EXPECT_EQ(later, 0);

  // Withdrawn: no offer, at once and once the mirror has it.
  run("withdraw_offer");
  EXPECT_EQ(run("get_host_state").at("offer"), nullptr);
  sync_mirror();
  EXPECT_EQ(run("get_host_state").at("offer"), nullptr);
  EXPECT_EQ(read_views(10).first, 0);
}

}  // namespace
}  // namespace vortan::app::host
