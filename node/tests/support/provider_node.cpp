/*
 * Opens a node state against the dev chain and then fits it out as a provider for tests. The
 * configuration and options are filled in first and the state is opened to completion, on the
 * given runtime or the caller's. Only then are the chain mirror service and the disk list set,
 * since both are members of the opened node.
 */
#include "support/provider_node.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "app/start.hpp"
#include "features/chain_sync/service.hpp"
#include "support/fixed_disks.hpp"
#include "support/test_node.hpp"

namespace vortan::test_support {

std::shared_ptr<app::NodeState> provider_node(const Deployment& deployment, db::Pool pool,
                                              const std::filesystem::path& data_dir,
                                              std::shared_ptr<const runtime::Clock> clock,
                                              const std::filesystem::path& disk, runtime::Runtime* tasks_on) {
  config::Config config;
  config.chain = chain_settings(deployment);
  config.data_dir = data_dir;
  std::filesystem::create_directories(data_dir);
  app::NodeOptions options;
  options.signing.receipt_poll_interval = std::chrono::milliseconds(20);
  options.environment = test_environment(data_dir);
  auto opening = app::open_node_state(std::move(config), std::move(pool), clock, options);
  auto node = tasks_on ? tasks_on->block_on(std::move(opening)) : runtime::block_on(std::move(opening));
  node->chain_sync =
      std::make_shared<features::chain_sync::ChainSyncService>(node->pool, node->clock, deployment.start_block);
  std::filesystem::create_directories(disk);
  // canonical fails on a path that does not exist, so the folder is created first. The disk
  // reports 1,048,576 bytes free out of 4,194,304, whatever the real disk holds.
  node->disks = std::make_shared<FixedDisks>(std::vector<platform::Disk>{
      {std::filesystem::canonical(disk).string(), "disk", 4 * kProviderDiskFree, kProviderDiskFree}});
  return node;
}

}  // namespace vortan::test_support
