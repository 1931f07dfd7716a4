// The node's shared state, built once at start-up and held (reference-counted) by every command
// and task: the configuration, the database, the chain client with the node's own wallet sender
// attached, the wallet state, the keys service, the change counter, the cancellation token and
// the prover probe's kept answer.
// Its members are immutable after construction or guard themselves; safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "app/prover_probe.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "chain/client.hpp"
#include "chain/signing.hpp"
#include "features/keys/service.hpp"
#include "features/metamask_bridge/service.hpp"
#include "features/wallet/service.hpp"
#include "store/config/config.hpp"
#include "store/db/pool.hpp"

namespace vortan::app {

struct NodeState {
  config::Config config;
  std::filesystem::path data_dir;
  db::Pool pool;
  std::shared_ptr<const runtime::Clock> clock;
  chain::ChainClient chain;
  std::shared_ptr<features::wallet::WalletState> wallet;
  std::shared_ptr<features::keys::KeysService> keys;
  // The browser-wallet bridge sessions; given its port when the control port is bound.
  std::shared_ptr<features::metamask_bridge::BridgeService> bridge;
  // Moves on after every command that is not read-only.
  std::atomic<std::uint64_t> change_counter{0};
  // Fires once, when the node shuts down.
  runtime::CancelToken cancel;
  // The kept answer of the WSL prover probe; empty at start.
  ProverProbe prover_probe;
};

struct NodeOptions {
  // How the in-node wallet's transactions are followed to their receipts.
  chain::SigningOptions signing;
  // Opens the bridge's pages; the system's default browser when empty.
  std::shared_ptr<const features::metamask_bridge::BrowserOpener> browser;
};

// The wallet part of the node's start, over an open database: the wallet state with a MetaMask
// wallet's stored address restored (an in-node wallet starts locked), the chain client with the
// node's local sender attached, and the keys service. Throws NodeError: Db for the wallet row,
// Config "Invalid RPC URL: {}." for the chain settings.
runtime::Task<std::shared_ptr<NodeState>> open_node_state(config::Config config, db::Pool pool,
                                                          std::shared_ptr<const runtime::Clock> clock,
                                                          NodeOptions options = {});

}  // namespace vortan::app
