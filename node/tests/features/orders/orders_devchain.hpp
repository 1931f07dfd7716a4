// The fixture of the owner's tests on the dev chain: a node's order service over a real database,
// the chain port over the dev chain's market, provider harnesses over loopback QUIC, and the steps
// that leave a placement pending or lost across a restart. The chain port that stops the node at a
// named step stands in for a kill there.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "chain/adapter.hpp"
#include "chain/calls.hpp"
#include "chain/rpc_values.hpp"
#include "features/chain_sync/adapters/chain.hpp"
#include "features/keys/backup.hpp"
#include "features/keys/service.hpp"
#include "features/metamask_bridge/sender.hpp"
#include "features/orders/adapters/chain.hpp"
#include "features/orders/adapters/peer.hpp"
#include "features/orders/service.hpp"
#include "features/wallet/service.hpp"
#include "net/node_key.hpp"
#include "net/quic/peer_net.hpp"
#include "store/db/db.hpp"
#include "support/bridge_fixture.hpp"
#include "support/dev_chain.hpp"
#include "support/error_of.hpp"
#include "support/holding_rpc_proxy.hpp"
#include "support/key_sender.hpp"
#include "support/peer_exchanges.hpp"
#include "support/provider_harness.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::orders {

using nlohmann::json;
using test_support::ProviderHarness;

const chain::SigningOptions kOwnerPolls{std::chrono::milliseconds(20)};
constexpr std::size_t kOwnerAccount = 1;

// A chain port that stops the node (cancels `stop`) at a named step, as a kill there would; with
// `down` it reads as an endpoint that cannot be reached for as long as that is set.
class StoppingChain final : public OrdersChain {
 public:
  StoppingChain(std::shared_ptr<const OrdersChain> inner, runtime::CancelToken stop, std::string at,
                std::shared_ptr<std::atomic<bool>> down = nullptr)
      : inner_(std::move(inner)), stop_(std::move(stop)), at_(std::move(at)), down_(std::move(down)) {}

  runtime::Task<std::uint64_t> period_len() const override {
    throw_if_down();
    co_return co_await inner_->period_len();
  }
  runtime::Task<std::string> owner_address() const override { return inner_->owner_address(); }
  runtime::Task<PlacementEstimate> estimate_placement(const PlaceOrderParams& order, chain::U128 amount) const override {
    return inner_->estimate_placement(order, amount);
  }
  runtime::Task<void> ensure_allowance(chain::U128 amount) const override {
    co_await inner_->ensure_allowance(amount);
    if (at_ == "allowance") stop_.cancel();
  }
  runtime::Task<PlacedOrderTx> place_order(PlaceOrderParams order) const override {
    return inner_->place_order(std::move(order));
  }
  runtime::Task<std::string> send_place_order(PlaceOrderParams order) const override {
    return inner_->send_place_order(std::move(order));
  }
  runtime::Task<PlacementStatus> placement_status(std::string tx_hash) const override {
    if (at_ == "receipt") {
      stop_.cancel();
      co_return PlacementPending{};
    }
    co_return co_await inner_->placement_status(std::move(tx_hash));
  }
  runtime::Task<std::string> cancel_order_on_chain(std::uint64_t order_id) const override {
    return inner_->cancel_order_on_chain(order_id);
  }
  runtime::Task<WalletBalances> wallet_balances() const override { return inner_->wallet_balances(); }
  runtime::Task<bool> confirms_in_browser() const override { return inner_->confirms_in_browser(); }
  runtime::Task<std::string> send_place_order_planned(PlaceOrderParams order, NoteSent note,
                                                      PlacementSend how) const override {
    return inner_->send_place_order_planned(std::move(order), std::move(note), std::move(how));
  }
  runtime::Task<bool> nonce_used(std::string account, std::uint64_t nonce) const override {
    return inner_->nonce_used(std::move(account), nonce);
  }
  runtime::Task<std::optional<std::uint64_t>> next_nonce(std::string account) const override {
    return inner_->next_nonce(std::move(account));
  }
  runtime::Task<std::optional<std::uint64_t>> transaction_nonce(std::string tx_hash) const override {
    return inner_->transaction_nonce(std::move(tx_hash));
  }
  runtime::Task<std::optional<std::uint64_t>> head_block() const override {
    throw_if_down();
    co_return co_await inner_->head_block();
  }

 private:
  void throw_if_down() const {
    if (down_ && *down_) {
      throw NodeError::chain("connection refused", ChainFailure{ChainFailure::Reason::Unreachable});
    }
  }

  std::shared_ptr<const OrdersChain> inner_;
  runtime::CancelToken stop_;
  std::string at_;
  std::shared_ptr<std::atomic<bool>> down_;
};

// The owner's shard sender, counting the sends that came back with an answer.
class AnsweredSends final : public ShardSender {
 public:
  explicit AnsweredSends(std::shared_ptr<const ShardSender> inner) : inner_(std::move(inner)) {}

  runtime::Task<net::wire::Response> send_shard(std::string endpoint, std::uint64_t order, std::uint32_t slot,
                                                std::filesystem::path path, std::uint64_t len,
                                                SendProgress& progress) const override {
    auto response = co_await inner_->send_shard(std::move(endpoint), order, slot, std::move(path), len, progress);
    ++answered;
    co_return response;
  }

  mutable std::atomic<int> answered{0};

 private:
  std::shared_ptr<const ShardSender> inner_;
};

// A case of the owner's on the dev chain: the runtime its tasks run on, and the chain clients of
// the dev accounts, each signing with its account's key.
class OwnerDevChainTest : public test_support::DevChainTest {
 protected:
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  template <class T>
  T run_const(runtime::Task<T> task) const {
    return const_cast<runtime::Runtime&>(runtime_).block_on(std::move(task));
  }

  chain::ChainClient client_of(std::size_t account) const {
    return chain::connect_provider(test_support::chain_settings(deployment()))
        .with_sender(std::make_shared<test_support::KeySender>(deployment().rpc_url,
                                                               deployment().accounts.at(account).private_key,
                                                               kOwnerPolls));
  }

  runtime::Runtime runtime_{4};
};

class OrdersOnDevChain : public OwnerDevChainTest {
 protected:
  void SetUp() override {
    DevChainTest::SetUp();
    run(keys->set_root_key(SecretBytes(std::vector<std::uint8_t>(32, 0x42)), keys::KeySource::FilesPhrase));
    run(keys->save_backup_state(keys::backup::Backup{true, std::nullopt}));
    std::ofstream(dir / "notes.txt", std::ios::binary) << std::string(5000, 'n');
    owner_net = run(net::quic::start(std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(), nullptr));
  }

  void TearDown() override {
    for (auto& provider : providers) provider->stop();
    if (owner_net) owner_net->close();
    // A test that held the blocks back gives the next one a chain that mines again.
    chain().rpc("evm_setAutomine", json::array({true}));
    DevChainTest::TearDown();
  }

  // A chain client whose wallet is the browser wallet over `bridge`, with the owner's account (or
  // the one given) in it.
  chain::ChainClient in_browser_client(test_support::BridgeFixture& bridge, std::size_t in_wallet = kOwnerAccount) const {
    const auto account = *chain::Address::parse(deployment().accounts.at(in_wallet).address);
    const auto metamask = std::make_shared<metamask_bridge::MetaMaskSender>(
        bridge.shared_bridge(), chain::RpcClient::open(deployment().rpc_url), deployment().chain_id, account, clock);
    return chain::connect_provider(test_support::chain_settings(deployment())).with_sender(metamask);
  }

  // Queues the test's file for upload; its id.
  std::int64_t queue_notes(OrderService& service) {
    return std::stoll(run(service.start_upload({(dir / "notes.txt").string(), 1, "1000000", 20})).upload_id);
  }

  // An upload of the test's file through the browser wallet over `bridge`, taken once through the
  // worker: the service and the upload's id.
  std::pair<std::shared_ptr<OrderService>, std::int64_t> upload_in_browser(test_support::BridgeFixture& bridge) {
    auto service = service_over(port_of(in_browser_client(bridge)));
    const auto upload_id = queue_notes(*service);
    EXPECT_TRUE(run(service->process_next_upload(runtime::CancelToken())));
    return {std::move(service), upload_id};
  }

  // The owner's account signing as the browser wallet does once the user confirms there.
  test_support::KeySender owner_key() const {
    return test_support::KeySender(deployment().rpc_url, deployment().accounts.at(kOwnerAccount).private_key,
                                   kOwnerPolls);
  }

  // The user confirms in the browser wallet, after its request ended, the order it was asked for:
  // it is mined, the next settling round records it from the mirror, and its shards stay to be sent.
  void confirm_late_and_expect_recorded(OrderService& service, const metamask_bridge::TxRequest& asked,
                                        std::int64_t upload_id, std::uint64_t placed_before) {
    run(owner_key().send_and_wait(*chain::Address::parse(asked.to), *hex::decode(asked.data), chain::U256(0)));
    sync();
    run(service.resume_placing(runtime::CancelToken(), 1));
    EXPECT_FALSE(run(repo::get_pending_upload(pool, upload_id))) << "recorded from the mirror";
    EXPECT_EQ(orders_placed(), placed_before + 1);
    const auto file = run(repo::get_local_file(pool, static_cast<std::int64_t>(orders_placed())));
    ASSERT_TRUE(file && file->staging_dir);
    EXPECT_TRUE(std::filesystem::is_directory(*file->staging_dir)) << "its shards are there to be sent";
  }

  std::shared_ptr<const OrdersChain> port_of(const chain::ChainClient& client) const {
    return make_orders_chain(chain::ChainAdapter{client, pool, clock});
  }

  std::shared_ptr<OrderService> service_over(std::shared_ptr<const OrdersChain> port) const {
    return OrderService::make_shared(
        {dir / "staging", pool, mirror, keys, std::move(port), clock, make_shard_sender(owner_net), {}});
  }

  ProviderHarness& add_provider(std::size_t account, std::string price, ProviderHarness::Behaviour behaviour) {
    providers.push_back(std::make_unique<ProviderHarness>(deployment(), account, behaviour));
    run(providers.back()->start(std::move(price), 0));
    return *providers.back();
  }

  void sync() {
    const auto source = chain_sync::make_event_source(client_of(kOwnerAccount));
    while (run(chain_sync::apply_round(*mirror, *source)) > 0) {
    }
  }

  std::uint64_t orders_placed() const {
    const auto topic = hex::encode_prefixed(core::merkle::keccak256(std::string_view(
        "OrderPlaced(uint64,address,uint256,uint64,uint64,uint64,uint64,uint32,uint32,bytes)")));
    const auto logs = chain().rpc(
        "eth_getLogs", json::array({json{{"fromBlock", "0x0"}, {"address", deployment().market}, {"topics", {topic}}}}));
    return logs.size();
  }

  chain::U256 usdg_of(std::size_t account) const {
    return run_const(client_of(account).read(
        chain::calls::balance_of(*hex::Address::parse(deployment().accounts.at(account).address))));
  }

  std::uint8_t slot_status(std::uint64_t order, std::uint32_t slot) const {
    return run_const(client_of(kOwnerAccount).read(chain::calls::get_slot(order, slot))).status;
  }

  PlaceOrderParams prepared_params() {
    const auto id = run(repo::insert_pending_upload(
        pool, repo::NewPendingUpload{(dir / "notes.txt").string(), "notes.txt", false, 5000, 1, "1000000", 20, "waiting"},
        0));
    // Prepared by the pipeline itself, stopped before it places: no offer fits, so the quote is
    // the first step after the preparation that reads the chain.
    runtime::CancelToken stop;
    auto row = *run(repo::get_pending_upload(pool, id));
    auto stopping = std::make_shared<StoppingChain>(port_of(client_of(kOwnerAccount)), stop, "allowance");
    auto stopped = service_over(stopping);
    test_support::error_of(stopped->run_upload(row, UploadJob(), stop));
    row = *run(repo::get_pending_upload(pool, id));
    const auto prepared = run(stopped->restore_prepared(row));
    PlaceOrderParams params;
    params.price = 1'000'000;
    params.duration = 20;
    params.shard_bytes = prepared->layout.shard_bytes;
    params.k = 1;
    params.roots = prepared->roots;
    params.leaf_counts = prepared->leaf_counts;
    params.manifest = prepared->manifest;
    return params;
  }

  // An upload whose node stopped while its order transaction waited in the pool (the dev chain
  // mines nothing until told), and the node started again and through its first settling round.
  std::shared_ptr<OrderService> restart_with_placement_pending() {
    const auto port = port_of(client_of(kOwnerAccount));
    run(port->ensure_allowance(1'000'000'000));
    chain().rpc("evm_setAutomine", json::array({false}));
    runtime::CancelToken stop;
    auto stopping = service_over(std::make_shared<StoppingChain>(port, stop, "receipt"));
    run(stopping->start_upload({(dir / "notes.txt").string(), 1, "1000000", 20}));
    EXPECT_TRUE(run(stopping->process_next_upload(stop)));
    auto restarted = service_over(port);
    run(restarted->interrupt_unfinished());
    run(restarted->resume_placing(runtime::CancelToken(), 1));
    return restarted;
  }

  // The same, then the endpoint drops the order transaction from its pool (nothing mined, nothing
  // known of it any more) and the worker's next round finds it lost.
  std::shared_ptr<OrderService> restart_with_placement_lost() {
    auto restarted = restart_with_placement_pending();
    const auto rows = run(repo::list_pending_uploads(pool));
    if (rows.size() != 1 || !rows[0].tx_hash || !rows[0].tx_nonce) {
      ADD_FAILURE() << "no placement out with its hash and nonce";
      return restarted;
    }
    chain().rpc("anvil_dropTransaction", json::array({*rows[0].tx_hash}));
    chain().rpc("evm_setAutomine", json::array({true}));
    run(restarted->resume_placing(runtime::CancelToken(), 1));
    return restarted;
  }

  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  std::shared_ptr<const runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
  std::shared_ptr<chain_sync::ChainSyncService> mirror = std::make_shared<chain_sync::ChainSyncService>(pool, clock, 0);
  std::shared_ptr<wallet::WalletState> wallet = std::make_shared<wallet::WalletState>(pool, dir.path(), clock);
  std::shared_ptr<keys::KeysService> keys = std::make_shared<keys::KeysService>(dir.path(), pool, wallet);
  std::shared_ptr<net::quic::PeerNet> owner_net;
  std::vector<std::unique_ptr<ProviderHarness>> providers;
};

}  // namespace vortan::features::orders
