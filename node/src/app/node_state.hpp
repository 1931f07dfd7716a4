// The node's shared state, built once at start-up and held (reference-counted) by every command
// and task: the configuration, the database, the chain client with the node's own wallet sender
// attached, the transports, the feature services, the host-side services while the node has
// provider settings, the node's task set, the change counter, the cancellation token and the
// prover probe's kept answer.
// Its members are never reassigned once the state is shared; the mutable ones guard themselves
// (locks, cells, atomics, the services' own locks). Safe from any thread.
//
// Lock order: `storage_choice` before `host_tasks` before `tasks`; `forwarder`'s lock and `host` are
// never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/forwarding_handler.hpp"
#include "app/prover_probe.hpp"
#include "base/platform/disks.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/sync.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/task_tracker.hpp"
#include "chain/adapter.hpp"
#include "chain/client.hpp"
#include "chain/signing.hpp"
#include "features/download/download_folder.hpp"
#include "features/keys/service.hpp"
#include "features/metamask_bridge/service.hpp"
#include "features/proofs/types.hpp"
#include "features/wallet/service.hpp"
#include "net/relays.hpp"
#include "store/config/config.hpp"
#include "store/db/pool.hpp"

namespace vortan::net {
class NodeKey;
}
namespace vortan::net::quic {
class PeerNet;
}
namespace vortan::features {
namespace chain_sync {
class ChainSyncService;
}
namespace market_data {
class MarketDataService;
}
namespace orders {
class OrderService;
}
namespace download {
class DownloadService;
}
namespace receipts {
class ReceiptService;
}
namespace retrieval_challenge {
class RetrievalChallengeService;
}
namespace public_read {
class PublicReadService;
}
namespace slashing_watch {
class SlashingWatch;
}
namespace storage {
class StorageService;
}
namespace offers {
class OfferService;
}
namespace proofs {
class ProofService;
}
namespace retrieval_answer {
class AnswerService;
}
}  // namespace vortan::features

namespace vortan::app {

// The four host-side services of a node with provider settings. A copy shares the instances.
struct HostHandles {
  std::shared_ptr<features::storage::StorageService> storage;
  std::shared_ptr<features::offers::OfferService> offers;
  std::shared_ptr<features::proofs::ProofService> proofs;
  std::shared_ptr<features::retrieval_answer::AnswerService> answers;
};

// Where the relay list comes from, and the current list (none until one was had).
struct RelaySource {
  std::optional<std::string> url;
  std::shared_ptr<net::RelaysWatch> current = std::make_shared<net::RelaysWatch>(nullptr);
};

// The hosting tasks of the run. `started` is true while a set runs; each set has its own token
// (a child of the node's) and a tracker that tells when its last task has ended. The set is the
// provider's duties (proofs, retrieval answers, serving and the offer's endpoint): once started it
// runs until the node stops or the storage folder is removed, whatever the switch says, because
// switching hosting off only ends new business.
// Why the WebRTC signalling task could not start, and since when (seconds).
struct SignallingProblem {
  std::string text;
  std::uint64_t since = 0;
};

struct HostingTasks {
  bool started = false;
  // The WebRTC signalling task of the set runs. It starts with the set when it can and is tried
  // again by each turning on; the set's other tasks never wait for it.
  bool signalling = false;
  // The WebRTC stack's refusal, kept while no signalling task could start.
  std::optional<SignallingProblem> signalling_problem;
  // The duties wait for the in-node wallet to be unlocked; a resume task watches for it.
  bool waiting_for_unlock = false;
  // The one task that brings the offer's automatic matching to what is wanted runs; it ends once a
  // pass of it finds `matching_asked` as it was when the pass began.
  bool keeping_matching = false;
  // Counts the requests to look at the offer's matching again.
  std::uint64_t matching_asked = 0;
  runtime::CancelToken token;
  std::optional<runtime::TaskTracker> tracker;
};

struct NodeState {
  NodeState(config::Config config, db::Pool pool, std::shared_ptr<const runtime::Clock> clock, chain::ChainClient chain,
            std::shared_ptr<features::wallet::WalletState> wallet, std::shared_ptr<features::keys::KeysService> keys,
            std::shared_ptr<features::metamask_bridge::BridgeService> bridge, std::unique_ptr<runtime::TaskSet> tasks);

  config::Config config;
  std::filesystem::path data_dir;
  // Where a download goes when the interface names no folder: the user's download folder, which
  // the node never clears.
  std::filesystem::path download_folder;
  db::Pool pool;
  std::shared_ptr<const runtime::Clock> clock;
  chain::ChainClient chain;
  std::shared_ptr<features::wallet::WalletState> wallet;
  std::shared_ptr<features::keys::KeysService> keys;
  // The browser-wallet bridge sessions; given its port when the control port is bound.
  std::shared_ptr<features::metamask_bridge::BridgeService> bridge;
  // Opens pages in the user's browser: the bridge's pages and the links the interface opens.
  std::shared_ptr<const features::metamask_bridge::BrowserOpener> browser;
  // Moves on after every command that is not read-only.
  std::atomic<std::uint64_t> change_counter{0};
  // Fires once, when the node shuts down.
  runtime::CancelToken cancel;
  // The kept answer of the WSL prover probe; empty at start.
  ProverProbe prover_probe;

  // What a full start adds (a node state opened for the wallet commands alone leaves them empty).
  RelaySource relays;
  std::shared_ptr<const net::NodeKey> node_key;
  std::shared_ptr<net::quic::PeerNet> endpoint;
  // The provider-request handler that both request servers hold for the whole run.
  std::shared_ptr<ForwardingHandler> forwarder = std::make_shared<ForwardingHandler>();
  std::shared_ptr<features::chain_sync::ChainSyncService> chain_sync;
  std::shared_ptr<features::market_data::MarketDataService> market;
  std::shared_ptr<features::orders::OrderService> orders;
  std::shared_ptr<features::download::DownloadService> download;
  std::shared_ptr<features::receipts::ReceiptService> receipts;
  std::shared_ptr<features::retrieval_challenge::RetrievalChallengeService> challenges;
  std::shared_ptr<features::public_read::PublicReadService> public_read;
  std::shared_ptr<features::slashing_watch::SlashingWatch> slashing;

  // The contract's timing, fetched once by the first view that needs it.
  runtime::AsyncOnceCell<features::proofs::ChainTiming> timing;
  // The host-side services while the node has provider settings.
  runtime::AsyncRwLock<std::optional<HostHandles>> host;
  runtime::AsyncMutex<HostingTasks> host_tasks;
  // The disks a storage folder may be put on.
  std::shared_ptr<const platform::Disks> disks = platform::system_disks();
  // Held by a storage folder's choice (from its check to its saved configuration) and by its
  // removal, so that two choices made at once cannot both pass the check and their saves take turns.
  runtime::AsyncMutex<> storage_choice;
  // The turns of the outbox's business keys, shared by every chain adapter over `pool`: of two
  // writes under one key (a repeated collateral withdrawal, or the command's and the contract
  // watch's), the second waits and then finds the first one's outcome.
  std::shared_ptr<chain::OutboxTurns> outbox_turns = std::make_shared<chain::OutboxTurns>();
  // The node's long-lived tasks; drained by shutdown, which holds the lock only to take the set
  // (never replaced once the state is shared), so that a task may still add one while it drains.
  runtime::AsyncMutex<std::unique_ptr<runtime::TaskSet>> tasks;
};

struct NodeOptions {
  // How the in-node wallet's transactions are followed to their receipts.
  chain::SigningOptions signing;
  // Opens the bridge's pages; the system's default browser when empty.
  std::shared_ptr<const features::metamask_bridge::BrowserOpener> browser;
  // Where the user's download folder is looked up (HOME, XDG_CONFIG_HOME); the process's
  // environment when empty.
  features::download::Environment environment;
};

// The wallet part of the node's start, over an open database: the wallet state with a MetaMask
// wallet's stored address restored (an in-node wallet starts locked), the chain client with the
// node's local sender attached, the keys service, the bridge and an empty task set on the
// caller's executor. Throws NodeError: Db for the wallet row, Config "Invalid RPC URL: {}." for
// the chain settings.
runtime::Task<std::shared_ptr<NodeState>> open_node_state(config::Config config, db::Pool pool,
                                                          std::shared_ptr<const runtime::Clock> clock,
                                                          NodeOptions options = {});

// Spawns the task into the node's task set, under the set's lock.
runtime::Task<void> add_task(NodeState& node, runtime::Task<void> task);

}  // namespace vortan::app
