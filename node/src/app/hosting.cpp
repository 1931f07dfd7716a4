#include "app/hosting.hpp"

#include <algorithm>

#include "api/error.hpp"
#include "chain/adapter.hpp"
#include "features/offers/adapters/chain.hpp"
#include "features/offers/server.hpp"
#include "features/offers/service.hpp"
#include "features/offers/task.hpp"
#include "features/proofs/adapters/chain.hpp"
#include "features/proofs/prover.hpp"
#include "features/proofs/service.hpp"
#include "features/retrieval_answer/adapters/chain.hpp"
#include "features/retrieval_answer/service.hpp"
#include "features/storage/service.hpp"
#include "net/node_key.hpp"
#include "net/quic/peer_net.hpp"
#include "net/webrtc/call.hpp"
#include "net/webrtc/gst_stack.hpp"
#include "net/webrtc/task.hpp"
#include "store/db/settings.hpp"

namespace vortan::app {

namespace {

// The node's relay address as the offer advertises it; none while the endpoint knows no relay
// (or, in a node state without an endpoint, ever).
std::optional<std::string> advertised_address(const std::shared_ptr<net::quic::PeerNet>& endpoint) {
  if (!endpoint) return std::nullopt;
  return net::quic::relay_addr_json(*endpoint);
}

// Runs the task while holding its run's tracker token.
runtime::Task<void> tracked(runtime::TaskTracker::Token held, runtime::Task<void> task) {
  auto keep = std::move(held);
  co_await std::move(task);
}

}  // namespace

runtime::Task<HostHandles> install_host(NodeState& node, config::ProviderConfig provider) {
  namespace f = features;
  auto storage = std::make_shared<f::storage::StorageService>(node.pool, provider.storage_dir, provider.capacity_bytes,
                                                              node.clock);
  // One adapter behind the three chain ports, so their writes share the node's outbox.
  const chain::ChainAdapter adapter{node.chain, node.pool, node.clock};
  auto offers_chain = f::offers::make_offers_chain(adapter);
  auto offers = std::make_shared<f::offers::OfferService>(storage, offers_chain, node.clock, node.pool);
  if (const auto address = advertised_address(node.endpoint)) offers->set_endpoint(*address);
  auto prover = f::proofs::prover::new_prover(node.config.prover, node.data_dir / "prover");
  auto proofs = std::make_shared<f::proofs::ProofService>(node.pool, storage, offers,
                                                          f::proofs::make_proofs_chain(adapter, offers_chain),
                                                          std::move(prover), node.clock, api::error::user_message);
  auto answers = std::make_shared<f::retrieval_answer::AnswerService>(
      node.pool, storage, f::retrieval_answer::make_answer_chain(adapter), node.clock, node.config.chain.start_block);
  HostHandles handles{storage, offers, proofs, answers};

  // Held across both slots so that a concurrent turning off cannot be undone half-way.
  auto hosting = co_await node.host_tasks.lock();
  if (!hosting->intake_stopped) {
    auto handler = f::offers::make_provider_handler(offers);
    co_await node.forwarder->install(std::move(handler));
  }
  {
    auto slot = co_await node.host.write();
    *slot = handles;
  }
  co_return handles;
}

runtime::Task<std::optional<HostHandles>> host_handles(NodeState& node) {
  auto slot = co_await node.host.read();
  co_return *slot;
}

runtime::Task<std::vector<std::string>> hosting_blockers(NodeState& node) {
  std::vector<std::string> blockers;
  const auto wallet = co_await features::wallet::service::wallet_info(*node.wallet);
  if (wallet && wallet->is_metamask) blockers.emplace_back(kBlockerMetamask);
  if (node.config.prover.mode == config::ProverMode::Wsl && !co_await probe_wsl_prover(node)) {
    blockers.emplace_back(kBlockerWslMissing);
  }
  if (!co_await host_handles(node)) blockers.emplace_back(kBlockerNoStorage);
  co_return blockers;
}

namespace {

// Stops the running hosting tasks (they end at their next wait) and the intake of provider
// requests.
runtime::Task<void> stop_hosting(NodeState& node) {
  auto hosting = co_await node.host_tasks.lock();
  if (hosting->started) {
    hosting->token.cancel();
    hosting->tracker->close();
    hosting->started = false;
  }
  hosting->intake_stopped = true;
  co_await node.forwarder->clear();
}

// Starts the hosting tasks unless they run, after the previous set (if any) has ended, and lets
// provider requests in again.
runtime::Task<void> start_hosting(NodeState& node, const HostHandles& handles) {
  auto hosting = co_await node.host_tasks.lock();
  if (hosting->intake_stopped) {
    auto handler = features::offers::make_provider_handler(handles.offers);
    co_await node.forwarder->install(std::move(handler));
    hosting->intake_stopped = false;
  }
  if (hosting->started) co_return;
  // A set stopped earlier in the run has been told to end; two sets never run at once.
  if (hosting->tracker) co_await hosting->tracker->wait();
  auto tasks = co_await node.tasks.lock();
  hosting->token = node.cancel.child();
  hosting->tracker.emplace();
  const auto& tracker = *hosting->tracker;
  auto endpoint = node.endpoint;
  features::offers::RelayAddressSource relay_address = [endpoint] { return advertised_address(endpoint); };
  (*tasks)->spawn(tracked(tracker.token(), features::offers::offers_task(handles.offers, relay_address,
                                                                        hosting->token.child())));
  if (node.relays.url && node.node_key) {
    (*tasks)->spawn(tracked(tracker.token(),
                            net::webrtc::run(node.node_key, node.forwarder, node.relays.current->subscribe(),
                                             hosting->token.child(), node.clock,
                                             net::webrtc::call::call_driver(net::webrtc::make_gst_stack()))));
  }
  (*tasks)->spawn(tracked(tracker.token(), features::proofs::run(handles.proofs, hosting->token.child())));
  (*tasks)->spawn(tracked(tracker.token(), features::retrieval_answer::run(handles.answers, hosting->token.child())));
  hosting->started = true;
}

runtime::Task<void> store_choice(NodeState& node, std::string value) {
  std::string key(kHostingSetting);
  co_await db::kv_set(node.pool, std::move(key), std::move(value));
}

}  // namespace

runtime::Task<void> set_hosting_enabled(NodeState& node, bool enabled) {
  if (!enabled) {
    co_await stop_hosting(node);
    co_await store_choice(node, "0");
    co_return;
  }
  {
    // Only its errors matter; the signer clears its key as it goes.
    const auto signer = co_await features::wallet::service::hosting_signer(*node.wallet);
  }
  const auto blockers = co_await hosting_blockers(node);
  if (std::find(blockers.begin(), blockers.end(), kBlockerWslMissing) != blockers.end()) {
    throw NodeError::coded("Hosting on Windows needs WSL to generate proofs.", ErrorCode::WslRequired);
  }
  auto handles = co_await host_handles(node);
  if (!handles) throw NodeError::coded("Choose a storage folder first.", ErrorCode::NotReady);
  if (const auto address = advertised_address(node.endpoint)) handles->offers->set_endpoint(*address);
  co_await start_hosting(node, *handles);
  handles.reset();
  co_await store_choice(node, "1");
}

}  // namespace vortan::app
