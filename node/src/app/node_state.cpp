#include "app/node_state.hpp"

#include "features/metamask_bridge/adapters/browser.hpp"
#include "features/wallet/sender.hpp"

namespace vortan::app {

runtime::Task<std::shared_ptr<NodeState>> open_node_state(config::Config config, db::Pool pool,
                                                          std::shared_ptr<const runtime::Clock> clock,
                                                          NodeOptions options) {
  const std::filesystem::path data_dir = config.data_dir;
  auto wallet = std::make_shared<features::wallet::WalletState>(pool, data_dir, clock);
  co_await features::wallet::service::restore(*wallet);
  // Attached whether or not a wallet exists: it follows the wallet state for the whole run.
  auto sender = std::make_shared<features::wallet::sender::LocalSender>(config.chain, wallet, options.signing);
  auto chain = chain::connect_provider(config.chain).with_sender(std::move(sender));
  auto keys = std::make_shared<features::keys::KeysService>(data_dir, pool, wallet);
  auto browser = options.browser ? options.browser : std::make_shared<features::metamask_bridge::SystemBrowser>();
  auto bridge = std::make_shared<features::metamask_bridge::BridgeService>(std::move(browser), clock);
  co_return std::shared_ptr<NodeState>(new NodeState{std::move(config), data_dir, std::move(pool), std::move(clock),
                                                     std::move(chain), std::move(wallet), std::move(keys),
                                                     std::move(bridge), 0, runtime::CancelToken(), ProverProbe()});
}

}  // namespace vortan::app
