// The node state that the wallet and key commands run on, over a data folder of the test's and a
// real database file there. Opening it again over the same folder is a restart.
#pragma once

#include <filesystem>
#include <memory>

#include "app/node_state.hpp"
#include "support/dev_chain.hpp"

namespace vortan::test_support {

// Chain settings of an endpoint that refuses every connection, for tests that never reach a chain.
config::ChainConfig unreachable_chain();

// The chain settings of the dev chain's deployment.
config::ChainConfig chain_settings(const Deployment& deployment);

// An environment whose HOME is "home" in the data folder and nothing else, so that a test node's
// download folder is the test's own and never the machine user's.
features::download::Environment test_environment(const std::filesystem::path& data_dir);

// Opens (creating) `node.db` in the folder and builds the node state over it; without an
// environment in `options`, in test_environment.
std::shared_ptr<app::NodeState> open_test_node(const std::filesystem::path& data_dir, config::ChainConfig chain,
                                               std::shared_ptr<const runtime::Clock> clock = nullptr,
                                               app::NodeOptions options = {});

// A test node on the dev chain's deployment whose own transactions are followed to their
// receipts every 20 ms.
std::shared_ptr<app::NodeState> open_devchain_node(const std::filesystem::path& data_dir, const Deployment& deployment);

}  // namespace vortan::test_support
