// A provider's node for the tests that end one the hard way: the node state over its data folder
// (the wallet imported from the key on a first run), its peer endpoint on loopback passing
// requests to the node's handler, and its storage folder installed as the node's start installs
// it, with the intake of new shards open as hosting opens it, and its mirror of the market kept
// by the chain sync task, which the intake checks puts against. Writes its loopback address JSON
// as one line on standard output once it is ready (its mirror at the chain's head), and serves
// until its standard input ends.
//
//   vortan-provider-node-for-tests DATA_DIR STORAGE_DIR RPC_URL CHAIN_ID MARKET USDG [PRIVATE_KEY]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/hosting.hpp"
#include "app/node_state.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/units.hpp"
#include "features/chain_sync/adapters/chain.hpp"
#include "features/chain_sync/service.hpp"
#include "features/chain_sync/task.hpp"
#include "net/quic/peer_net.hpp"
#include "store/db/db.hpp"
#include "support/node_commands.hpp"
#include "support/peer_exchanges.hpp"

int main(int argc, char** argv) {
  namespace v = vortan;
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: %s DATA_DIR STORAGE_DIR RPC_URL CHAIN_ID MARKET USDG [PRIVATE_KEY]\n", argv[0]);
    return 2;
  }
  try {
    v::runtime::Runtime runtime(4);
    v::config::Config config;
    config.data_dir = argv[1];
    config.chain.rpc_url = argv[3];
    config.chain.chain_id = v::units::parse_u64(argv[4]).value_or(0);
    config.chain.market = *v::hex::Address::parse(argv[5]);
    config.chain.usdg = *v::hex::Address::parse(argv[6]);
    v::app::NodeOptions options;
    options.signing.receipt_poll_interval = std::chrono::milliseconds(20);
    auto pool = runtime.block_on(v::db::open(config.data_dir / "node.db"));
    auto node = runtime.block_on(v::app::open_node_state(std::move(config), std::move(pool),
                                                         std::make_shared<v::runtime::SystemClock>(), options));
    if (argc == 8) {
      runtime.block_on(v::test_support::on_node::import_wallet(
          *node, {{"private_key", argv[7]}, {"password", "password 1"}}));
    }
    const v::config::NetworkConfig network;
    node->endpoint =
        runtime.block_on(v::net::quic::start(std::nullopt, network, v::net::NodeKey::generate(), node->forwarder));
    node->chain_sync = std::make_shared<v::features::chain_sync::ChainSyncService>(node->pool, node->clock, 0);
    runtime.block_on(v::app::install_host(*node, v::config::ProviderConfig{argv[2], 1 << 30}));
    node->forwarder->set_intake_open(true);
    // Ready with its mirror at the chain's head: the orders placed before it started are known.
    const auto source = v::features::chain_sync::make_event_source(node->chain);
    while (runtime.block_on(v::features::chain_sync::apply_round(*node->chain_sync, *source)) > 0) {
    }
    auto syncing = v::runtime::spawn_job(
        runtime.executor(), v::features::chain_sync::run(v::features::chain_sync::poll_interval(200), node->chain_sync,
                                                         source, node->cancel.child(), {}, node->config.chain.usdg));
    const std::string line = v::net::endpoint_addr_json(v::testing::loopback_addr(*node->endpoint));
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    node->cancel.cancel();
    runtime.block_on(syncing.join());
    node->endpoint->close();
  } catch (const v::NodeError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
