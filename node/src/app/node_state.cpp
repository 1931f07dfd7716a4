/*
 * Builds the node's shared state over an open database and adds long-lived tasks to it.
 * open_node_state restores the wallet first, then builds the services that share that one wallet
 * object, and moves everything into the NodeState. The browser and the download folder are set
 * afterwards, before the state is handed out, so no lock is needed for them.
 */
#include "app/node_state.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/runtime/runtime.hpp"
#include "features/metamask_bridge/adapters/browser.hpp"
#include "features/wallet/sender.hpp"

namespace vortan::app {

// `data_dir` is copied from the member `config`, not from the parameter already moved from; this
// relies on `config` being declared before `data_dir` in the struct.
NodeState::NodeState(config::Config config_, db::Pool pool_, std::shared_ptr<const runtime::Clock> clock_,
                     chain::ChainClient chain_, std::shared_ptr<features::wallet::WalletState> wallet_,
                     std::shared_ptr<features::keys::KeysService> keys_,
                     std::shared_ptr<features::metamask_bridge::BridgeService> bridge_,
                     std::unique_ptr<runtime::TaskSet> tasks_)
    : config(std::move(config_)),
      data_dir(config.data_dir),
      pool(std::move(pool_)),
      clock(std::move(clock_)),
      chain(std::move(chain_)),
      wallet(std::move(wallet_)),
      keys(std::move(keys_)),
      bridge(std::move(bridge_)),
      tasks(std::move(tasks_)) {}

runtime::Task<std::shared_ptr<NodeState>> open_node_state(config::Config config, db::Pool pool,
                                                          std::shared_ptr<const runtime::Clock> clock,
                                                          NodeOptions options) {
  // Copied because `config` is moved into the state below, while the download fallback still needs
  // the path afterwards.
  const std::filesystem::path data_dir = config.data_dir;
  auto wallet = std::make_shared<features::wallet::WalletState>(pool, data_dir, clock);
  co_await features::wallet::service::restore(*wallet);
  // Attached whether or not a wallet exists: it follows the wallet state for the whole run.
  auto sender = std::make_shared<features::wallet::sender::LocalSender>(config.chain, wallet, options.signing);
  auto chain = chain::connect_provider(config.chain).with_sender(std::move(sender));
  auto keys = std::make_shared<features::keys::KeysService>(data_dir, pool, wallet);
  auto browser = options.browser ? options.browser : std::make_shared<features::metamask_bridge::SystemBrowser>();
  auto bridge = std::make_shared<features::metamask_bridge::BridgeService>(browser, clock);
  auto tasks = std::make_unique<runtime::TaskSet>(co_await boost::asio::this_coro::executor);
  // The locals moved here are spent: later code must go through `node`. `browser` is left out,
  // since the bridge holds a copy and the state takes the same instance next.
  auto node = std::make_shared<NodeState>(std::move(config), std::move(pool), std::move(clock), std::move(chain),
                                          std::move(wallet), std::move(keys), std::move(bridge), std::move(tasks));
  node->browser = std::move(browser);
  // Without a home the data folder's own downloads folder is the only one left to use.
  auto environment = options.environment ? std::move(options.environment) : features::download::process_environment();
  // Owns its environment and fallback path, so it refers to no local of this coroutine while it
  // runs elsewhere.
  auto find_folder = [environment = std::move(environment), fallback = data_dir / "downloads"] {
    return features::download::user_download_folder(environment, fallback);
  };
  node->download_folder = co_await runtime::run_blocking(std::move(find_folder));
  co_return node;
}

// Returns once the task is spawned, without waiting for it to end. `node` is a reference, so the
// caller keeps the state alive while the lock is awaited.
runtime::Task<void> add_task(NodeState& node, runtime::Task<void> task) {
  auto tasks = co_await node.tasks.lock();
  (*tasks)->spawn(std::move(task));
}

}  // namespace vortan::app
