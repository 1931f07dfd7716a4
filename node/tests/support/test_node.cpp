/*
 * Builds node states for tests from chain settings, an environment and a database in the test's
 * data folder. The opening itself is in open_test_node, which blocks first on the database and
 * then on the state that takes its pool; open_devchain_node only prepares settings and options for
 * it.
 */
#include "support/test_node.hpp"

#include "store/db/db.hpp"

namespace vortan::test_support {

config::ChainConfig unreachable_chain() {
  config::ChainConfig chain;
  // The discard port: nothing listens there on a test machine.
  chain.rpc_url = "http://127.0.0.1:9";
  chain.chain_id = 412346;
  chain.market = *hex::Address::parse("0x1000000000000000000000000000000000000001");
  chain.usdg = *hex::Address::parse("0x2000000000000000000000000000000000000002");
  return chain;
}

config::ChainConfig chain_settings(const Deployment& deployment) {
  config::ChainConfig settings;
  settings.rpc_url = deployment.rpc_url;
  settings.chain_id = deployment.chain_id;
  // Both texts of the deployment must parse as addresses, since the results are dereferenced
  // directly.
  settings.market = *hex::Address::parse(deployment.market);
  settings.usdg = *hex::Address::parse(deployment.usdg);
  settings.start_block = deployment.start_block;
  return settings;
}

features::download::Environment test_environment(const std::filesystem::path& data_dir) {
  // The home path is captured as a string of its own, so the function stays usable after data_dir
  // is gone. For the folder /tmp/t, HOME is /tmp/t/home.
  return [home = (data_dir / "home").string()](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return home;
    return std::nullopt;
  };
}

std::shared_ptr<app::NodeState> open_test_node(const std::filesystem::path& data_dir, config::ChainConfig chain,
                                               std::shared_ptr<const runtime::Clock> clock, app::NodeOptions options) {
  if (!clock) clock = std::make_shared<runtime::SystemClock>();
  config::Config config;
  config.chain = std::move(chain);
  config.data_dir = data_dir;
  // Filled in only when empty, so a test that brings its own environment keeps it.
  if (!options.environment) options.environment = test_environment(data_dir);
  auto pool = runtime::block_on(db::open(data_dir / "node.db"));
  return runtime::block_on(app::open_node_state(std::move(config), std::move(pool), std::move(clock), options));
}

std::shared_ptr<app::NodeState> open_devchain_node(const std::filesystem::path& data_dir, const Deployment& deployment) {
  app::NodeOptions options;
  options.signing.receipt_poll_interval = std::chrono::milliseconds(20);
  // The null clock makes open_test_node use the system clock.
  return open_test_node(data_dir, chain_settings(deployment), nullptr, options);
}

}  // namespace vortan::test_support
