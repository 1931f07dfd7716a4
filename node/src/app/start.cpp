#include "app/start.hpp"

#include <filesystem>
#include <system_error>

#include "api/error.hpp"
#include "app/hosting.hpp"
#include "base/logging.hpp"
#include "chain/adapter.hpp"
#include "features/chain_sync/adapters/chain.hpp"
#include "features/chain_sync/service.hpp"
#include "features/chain_sync/task.hpp"
#include "features/download/adapters/peer.hpp"
#include "features/download/adapters/wallet.hpp"
#include "features/download/service.hpp"
#include "features/market_data/service.hpp"
#include "features/orders/adapters/chain.hpp"
#include "features/orders/adapters/peer.hpp"
#include "features/orders/service.hpp"
#include "features/orders/tasks.hpp"
#include "features/public_read/adapters/chain.hpp"
#include "features/public_read/adapters/keys.hpp"
#include "features/public_read/service.hpp"
#include "features/receipts/adapters/chain.hpp"
#include "features/receipts/adapters/peer.hpp"
#include "features/receipts/service.hpp"
#include "features/retrieval_challenge/adapters/chain.hpp"
#include "features/retrieval_challenge/adapters/peer.hpp"
#include "features/retrieval_challenge/service.hpp"
#include "features/retrieval_challenge/task.hpp"
#include "features/slashing_watch/adapters/chain.hpp"
#include "features/slashing_watch/service.hpp"
#include "features/slashing_watch/task.hpp"
#include "net/node_key.hpp"
#include "net/quic/peer_net.hpp"
#include "store/db/db.hpp"
#include "store/db/settings.hpp"

namespace vortan::app {

namespace {

constexpr logging::Logger kLog("vortan_node::app");

// The data folder holds the node key, the keystores and the control token: the owner's alone.
void prepare_data_dir(const std::filesystem::path& data_dir) {
  std::error_code error;
  std::filesystem::create_directories(data_dir, error);
  if (error) throw NodeError::io(error);
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               error);
  if (error) throw NodeError::io(error);
}

// The relay list's relay servers for the endpoint: none (relays off) without a relay list address,
// otherwise those of the current list, an empty list when none could be had.
std::optional<std::vector<net::RelayUrl>> relay_map(const RelaySource& relays) {
  if (!relays.url) return std::nullopt;
  std::vector<net::RelayUrl> urls;
  if (const auto list = relays.current->borrow()) {
    const auto listed = list->relay_urls();
    urls.assign(listed.begin(), listed.end());
  }
  return urls;
}

// The services that follow the endpoint, in the order the start builds them.
void build_services(NodeState& node) {
  namespace f = features;
  const chain::ChainAdapter adapter{node.chain, node.pool, node.clock, node.outbox_turns};
  node.chain_sync = std::make_shared<f::chain_sync::ChainSyncService>(node.pool, node.clock, node.config.chain.start_block);
  node.market = std::make_shared<f::market_data::MarketDataService>(node.pool, node.chain_sync, node.clock);
  node.receipts = std::make_shared<f::receipts::ReceiptService>(node.pool, node.wallet,
                                                                f::receipts::make_receipts_chain(node.chain),
                                                                f::receipts::make_receipt_sender(node.endpoint), node.clock);
  node.orders = f::orders::OrderService::make_shared({node.data_dir / "staging", node.pool, node.chain_sync, node.keys,
                                                      f::orders::make_orders_chain(adapter), node.clock,
                                                      f::orders::make_shard_sender(node.endpoint),
                                                      api::error::user_message});
}

void build_later_services(NodeState& node) {
  namespace f = features;
  const auto permits = f::download::make_read_permits(node.wallet);
  const auto files_key = f::public_read::make_files_key(node.keys);
  node.download = std::make_shared<f::download::DownloadService>(
      node.chain_sync, f::download::make_shard_fetcher(node.endpoint), node.receipts, permits, files_key,
      std::make_shared<const f::download::PartsLedger>(f::download::parts_ledger_folder(node.data_dir)));
  node.challenges = std::make_shared<f::retrieval_challenge::RetrievalChallengeService>(
      node.pool, node.chain_sync, f::retrieval_challenge::make_retrieval_chain(node.chain),
      f::retrieval_challenge::make_retrieval_peer(node.endpoint, node.clock), permits, node.clock);
  node.public_read = std::make_shared<f::public_read::PublicReadService>(
      node.chain_sync, f::public_read::make_public_read_chain(node.chain), files_key, node.config.web_url);
  f::slashing_watch::WalletGeneration wallet_generation = [wallet = node.wallet] { return wallet->generation(); };
  node.slashing = std::make_shared<f::slashing_watch::SlashingWatch>(
      node.pool, node.chain_sync, f::slashing_watch::make_slashing_chain(node.chain), node.clock,
      std::move(wallet_generation));
}

runtime::Task<void> mark_interrupted_uploads(NodeState& node) {
  try {
    co_await node.orders->interrupt_unfinished();
  } catch (const NodeError& error) {
    kLog.warn("không đánh dấu được file tải lên bị gián đoạn", {{"error", error.display()}});
  }
}

// Every task of the start, under the set's lock so the set never shows a partial start.
runtime::Task<void> spawn_tasks(NodeState& node) {
  namespace f = features;
  auto tasks = co_await node.tasks.lock();
  auto& set = **tasks;
  set.spawn(net::relays::refresh_task(node.relays.url, node.pool, node.relays.current, node.cancel.child(), node.clock));
  set.spawn(net::quic::follow_relays(node.relays.current->subscribe(), node.endpoint, node.cancel.child()));
  f::chain_sync::WalletAddressSource wallet_address = [wallet = node.wallet] { return wallet->address(); };
  // The mirror's sync can wait: a duty due goes to the endpoint first.
  auto sync_source = f::chain_sync::make_event_source(node.chain.with_priority(chain::RequestPriority::Deferrable));
  set.spawn(f::chain_sync::run(f::chain_sync::poll_interval(node.config.chain.poll_ms), node.chain_sync,
                               std::move(sync_source), node.cancel.child(), std::move(wallet_address),
                               node.config.chain.usdg));
  if (!node.config.roles.renter) co_return;
  set.spawn(f::orders::upload_worker(node.orders, node.cancel.child()));
  set.spawn(f::orders::matching_loop(kRenterLoopInterval, node.orders, node.cancel.child()));
  set.spawn(f::retrieval_challenge::run(node.challenges, kRenterLoopInterval, node.cancel.child()));
  set.spawn(f::slashing_watch::run(node.slashing, kRenterLoopInterval, node.cancel.child()));
}

}  // namespace

// GCC 12 reports a mismatched delete on this coroutine's frame that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<std::shared_ptr<NodeState>> run(config::Config config, RunOptions options) {
  std::shared_ptr<const runtime::Clock> clock = options.clock;
  if (!clock) clock = std::make_shared<runtime::SystemClock>();
  const std::filesystem::path data_dir = config.data_dir;
  prepare_data_dir(data_dir);
  // The parts of files that downloads cut short by a crash left go first: wherever the ledger
  // recorded them, and in the data folder's downloads folder, where older starts saved.
  auto clear_parts = [data_dir] {
    features::download::PartsLedger(features::download::parts_ledger_folder(data_dir)).remove_recorded_parts();
    features::download::remove_leftover_parts(data_dir / "downloads");
  };
  co_await runtime::run_blocking(std::move(clear_parts));
  const auto database = data_dir / "node.db";
  auto pool = co_await db::open(database);
  auto node = co_await open_node_state(std::move(config), std::move(pool), clock, options.node);

  node->relays.url = node->config.network.relays_url;
  co_await net::relays::load_at_start(*node->relays.current, node->relays.url, node->pool);

  auto load_key = [data_dir] { return std::make_shared<const net::NodeKey>(net::load_node_key(data_dir)); };
  node->node_key = co_await runtime::run_blocking(std::move(load_key));
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto relays = relay_map(node->relays);
  net::quic::PeerNetOptions endpoint_options;
  auto endpoint = net::quic::start(std::move(relays), node->config.network, *node->node_key, node->forwarder,
                                   std::move(endpoint_options));
  node->endpoint = co_await std::move(endpoint);

  build_services(*node);
  co_await mark_interrupted_uploads(*node);
  build_later_services(*node);

  if (node->config.provider) co_await install_host(*node, *node->config.provider);
  try {
    co_await spawn_tasks(*node);
    co_await resume_hosting_at_start(*node);
  } catch (...) {
    // The tasks already spawned stop with the node state they were started for.
    node->cancel.cancel();
    throw;
  }
  co_return node;
}
#pragma GCC diagnostic pop

runtime::Task<void> shutdown(std::shared_ptr<NodeState> node) {
  node->cancel.cancel();
  runtime::TaskSet* set = nullptr;
  {
    // Taken only to come after a start that is still spawning. Held through the drain, it would
    // shut out a task that adds another as it ends (the hosting resume does after a refusal), and
    // the drain would wait for that task for ever. The set itself is safe from any thread.
    auto tasks = co_await node->tasks.lock();
    set = tasks->get();
  }
  while (co_await set->join_next()) {
  }
  co_await node->pool.close();
}

}  // namespace vortan::app
