#include "app/hosting.hpp"

#include <algorithm>
#include <limits>

#include "base/sentences.hpp"
#include "api/error.hpp"
#include "app/auto_match.hpp"
#include "chain/adapter.hpp"
#include "features/offers/adapters/chain.hpp"
#include "features/offers/server.hpp"
#include "features/offers/service.hpp"
#include "features/offers/task.hpp"
#include "features/proofs/adapters/chain.hpp"
#include "features/proofs/adapters/mirror.hpp"
#include "features/proofs/prover.hpp"
#include "features/proofs/service.hpp"
#include "features/proofs/task.hpp"
#include "features/retrieval_answer/adapters/chain.hpp"
#include "features/retrieval_answer/service.hpp"
#include "features/retrieval_answer/task.hpp"
#include "features/storage/service.hpp"
#include "net/node_key.hpp"
#include "net/quic/peer_net.hpp"
#include "net/webrtc/call.hpp"
#include "net/webrtc/gst_stack.hpp"
#include "net/webrtc/task.hpp"
#include "base/logging.hpp"
#include "base/runtime/waits.hpp"
#include "store/db/settings.hpp"

namespace vortan::app {

namespace {

constexpr logging::Logger kLog("vortan_node::app");

// The node's relay address as the offer advertises it; none while the endpoint knows no relay
// (or, in a node state without an endpoint, ever).
std::optional<std::string> advertised_address(const std::shared_ptr<net::quic::PeerNet>& endpoint) {
  if (!endpoint) return std::nullopt;
  return net::quic::relay_addr_json(*endpoint);
}

// The text recorded for the folder in a setting "{text} {folder}"; none when the setting names
// another folder or has no text.
std::optional<std::string> recorded_for(const std::string& stored, const std::string& folder) {
  const auto space = stored.find(' ');
  if (space == std::string::npos || space == 0 || stored.substr(space + 1) != folder) return std::nullopt;
  return stored.substr(0, space);
}

// The device recorded for the folder in the setting "{device} {folder}"; none when the setting
// names another folder or does not read.
std::optional<std::uint64_t> recorded_device(const std::string& stored, const std::string& folder) {
  const auto text = recorded_for(stored, folder);
  if (!text) return std::nullopt;
  std::uint64_t device = 0;
  for (const char digit : *text) {
    if (digit < '0' || digit > '9' || device > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    device = device * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  return device;
}

// Holds the folder to the one chosen. Its device number alone cannot tell: Linux numbers block
// devices in the order they attach, so the same disk at the same mount point may come back as
// another device. The folder's marker tells it, wherever it is mounted from; an empty mount point
// left while the disk is away has none.
runtime::Task<void> keep_chosen_folder(NodeState& node, features::storage::StorageService& storage, FolderOrigin origin) {
  const std::string folder = storage.storage_dir().string();
  if (origin == FolderOrigin::Saved) {
    const auto marked = co_await db::kv_get(node.pool, std::string(kStorageMarkerSetting));
    if (auto token = marked ? recorded_for(*marked, folder) : std::nullopt) {
      storage.expect_marker(std::move(*token));
      co_return;
    }
    // Chosen before markers were written: while it is still on its device it is the folder chosen,
    // and is marked now. Found on another device (a disk numbered anew when it came back), it is
    // the folder chosen when it holds the shards of the contracts held, and is marked now too;
    // otherwise (an empty mount point left while the disk is away) it is held to its device.
    const auto stored = co_await db::kv_get(node.pool, std::string(kStorageDeviceSetting));
    const auto device = stored ? recorded_device(*stored, folder) : std::nullopt;
    if (device && storage.device() != device) {
      const bool ours = co_await storage.holds_its_shards();
      if (!ours) {
        storage.expect_device(*device);
        co_return;
      }
      kLog.info("thư mục lưu trữ ở thiết bị khác nhưng giữ đúng các mảnh, nhận lại", {{"folder", folder}});
    }
  }
  std::optional<NodeError> unmarked;
  try {
    const std::string token = co_await storage.mark_folder();
    co_await db::kv_set(node.pool, std::string(kStorageMarkerSetting), token + " " + folder);
    co_return;
  } catch (const NodeError& error) {
    unmarked = error;
  }
  kLog.warn("không ghi được dấu của thư mục lưu trữ", {{"error", unmarked->display()}});
  if (const auto device = storage.device()) {
    storage.expect_device(*device);
    co_await db::kv_set(node.pool, std::string(kStorageDeviceSetting), std::to_string(*device) + " " + folder);
  }
}

runtime::Task<void> folder_changed(NodeState& node, std::optional<std::string> problem);

// Runs the task while holding its run's tracker token.
runtime::Task<void> tracked(runtime::TaskTracker::Token held, runtime::Task<void> task) {
  auto keep = std::move(held);
  co_await std::move(task);
}

}  // namespace

runtime::Task<HostHandles> install_host(NodeState& node, config::ProviderConfig provider, FolderOrigin origin) {
  namespace f = features;
  auto storage = std::make_shared<f::storage::StorageService>(node.pool, provider.storage_dir, provider.capacity_bytes,
                                                              node.clock);
  storage->hold_chosen_folder();
  co_await keep_chosen_folder(node, *storage, origin);
  // At the start no put runs yet: what a put cut by the end of the last run left goes now.
  if (origin == FolderOrigin::Saved) co_await storage->remove_cut_puts();
  // One adapter behind the three chain ports, so their writes share the node's outbox.
  const chain::ChainAdapter adapter{node.chain, node.pool, node.clock, node.outbox_turns};
  auto offers_chain = f::offers::make_offers_chain(adapter);
  auto offers = std::make_shared<f::offers::OfferService>(storage, offers_chain, node.chain_sync, node.clock, node.pool);
  if (const auto address = advertised_address(node.endpoint)) offers->set_endpoint(*address);
  // The window's refreshes read the offer at the pace of reads that can wait, behind the duties.
  const chain::ChainAdapter view_adapter{node.chain.with_priority(chain::RequestPriority::Deferrable), node.pool,
                                         node.clock, node.outbox_turns};
  offers->read_shown_offer_through(f::offers::make_offers_chain(view_adapter));
  auto prover = f::proofs::prover::new_prover(node.config.prover, node.data_dir / "prover");
  auto proofs = std::make_shared<f::proofs::ProofService>(node.pool, storage, offers,
                                                          f::proofs::make_proofs_chain(adapter, offers_chain),
                                                          std::move(prover), node.clock, api::error::user_message);
  proofs->watch_folder([held = &node](std::optional<std::string> problem) { return folder_changed(*held, std::move(problem)); });
  // The contracts held are watched and shown from the mirror of the market's events, so that a
  // pass costs the endpoint the same however many contracts the provider holds.
  if (node.chain_sync) proofs->read_slots_from(f::proofs::make_slot_mirror(node.chain_sync));
  auto answers = std::make_shared<f::retrieval_answer::AnswerService>(
      node.pool, storage, f::retrieval_answer::make_answer_chain(adapter), node.clock, node.config.chain.start_block);
  HostHandles handles{storage, offers, proofs, answers};

  // The shards held are served whatever the switch says; new ones come in only while it is on.
  auto handler = f::offers::make_provider_handler(offers);
  co_await node.forwarder->install(std::move(handler));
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

runtime::Task<bool> hosting_wanted(NodeState& node) {
  if (node.config.roles.provider) co_return true;
  co_return co_await hosting_switched_on(node);
}

runtime::Task<bool> hosting_switched_on(NodeState& node) {
  const auto stored = co_await db::kv_get(node.pool, std::string(kHostingSetting));
  co_return stored && *stored == "1";
}

runtime::Task<std::optional<std::string>> auto_match_refusal(NodeState& node, const HostHandles& handles) {
  // Awaited on a line of its own: GCC 12 frees the temporaries of a condition that holds a
  // co_await twice.
  const bool on = co_await hosting_switched_on(node);
  if (!on) co_return std::string(kAutoMatchNeedsHostingText);
  const auto problem = co_await handles.storage->check_folder();
  if (problem) co_return *problem + " " + std::string(kAutoMatchNeedsFolderText);
  const auto webrtc = co_await signalling_problem(node);
  if (webrtc) co_return webrtc->text + " " + std::string(kAutoMatchNeedsWebRtcText);
  co_return std::nullopt;
}

runtime::Task<bool> hosting_paused(NodeState& node) {
  auto hosting = co_await node.host_tasks.lock();
  co_return hosting->waiting_for_unlock;
}

runtime::Task<std::optional<SignallingProblem>> signalling_problem(NodeState& node) {
  auto hosting = co_await node.host_tasks.lock();
  co_return hosting->signalling_problem;
}

namespace {

// How often a paused node looks whether its wallet has been unlocked.
constexpr runtime::Duration kUnlockPoll = std::chrono::seconds(1);

runtime::Task<void> store_setting(NodeState& node, std::string_view key, std::string value) {
  co_await db::kv_set(node.pool, std::string(key), std::move(value));
}

// The WebRTC stack of the signalling task, when the node has a relay list to signal through.
// Throws NodeError (Coded NotReady) with the stack's reason.
std::optional<net::webrtc::CallDriver> webrtc_driver(const NodeState& node) {
  if (!node.relays.url || !node.node_key) return std::nullopt;
  try {
    return net::webrtc::call::call_driver(net::webrtc::make_gst_stack());
  } catch (const NodeError& error) {
    throw NodeError::coded(sentence::fill(sentence::kHostingCannotStart, {error.text()}), ErrorCode::NotReady);
  }
}

// Starts the WebRTC signalling task of the running set unless it runs. The stack's refusal is
// kept for the hosting screen and returned; nothing else of the set depends on it.
// Requires: the set runs, and both `hosting` and `tasks` are held.
std::optional<NodeError> start_signalling(NodeState& node, HostingTasks& hosting, runtime::TaskSet& tasks) {
  if (hosting.signalling) return std::nullopt;
  std::optional<net::webrtc::CallDriver> driver;
  try {
    driver = webrtc_driver(node);
  } catch (const NodeError& error) {
    if (!hosting.signalling_problem) hosting.signalling_problem = SignallingProblem{error.text(), node.clock->now()};
    return error;
  }
  hosting.signalling_problem.reset();
  if (!driver) return std::nullopt;
  tasks.spawn(tracked(hosting.tracker->token(),
                      net::webrtc::run(node.node_key, node.forwarder, node.relays.current->subscribe(),
                                       hosting.token.child(), node.clock, std::move(*driver))));
  hosting.signalling = true;
  return std::nullopt;
}

// Starts the duty tasks unless they run, after the previous set (if any) has ended, then the
// signalling task unless it runs. The proofs, the retrieval answers and the watch of the
// contracts held need no WebRTC: they start whatever the stack does. Opens no intake. Returns the
// stack's refusal (start_signalling's), the duties running.
runtime::Task<std::optional<NodeError>> start_duties(NodeState& node, const HostHandles& handles) {
  auto hosting = co_await node.host_tasks.lock();
  hosting->waiting_for_unlock = false;
  if (!hosting->started) {
    // A set stopped earlier in the run (the folder was removed) has been told to end; two sets
    // never run at once.
    if (hosting->tracker) co_await hosting->tracker->wait();
    auto tasks = co_await node.tasks.lock();
    hosting->token = node.cancel.child();
    hosting->tracker.emplace();
    hosting->signalling = false;
    const auto& tracker = *hosting->tracker;
    auto endpoint = node.endpoint;
    features::offers::RelayAddressSource relay_address = [endpoint] { return advertised_address(endpoint); };
    (*tasks)->spawn(tracked(tracker.token(), features::offers::offers_task(handles.offers, relay_address,
                                                                          hosting->token.child())));
    (*tasks)->spawn(tracked(tracker.token(), features::proofs::run(handles.proofs, hosting->token.child())));
    (*tasks)->spawn(tracked(tracker.token(), features::retrieval_answer::run(handles.answers, hosting->token.child())));
    hosting->started = true;
  }
  auto tasks = co_await node.tasks.lock();
  co_return start_signalling(node, *hosting, **tasks);
}

bool wallet_is_locked(const NodeError& error) { return error.code() == ErrorCode::Locked; }

// The in-node wallet can sign now; its refusal otherwise.
runtime::Task<void> require_signer(NodeState& node) {
  // Only its errors matter; the signer clears its key as it goes.
  const auto signer = co_await features::wallet::service::hosting_signer(*node.wallet);
}

// With hosting off: the duties of the shards still held (and the offer's leaving automatic
// matching) once the wallet can sign. Throws the wallet's refusal.
runtime::Task<void> start_owed_duties(NodeState& node, const HostHandles& handles) {
  co_await require_signer(node);
  // Without the WebRTC stack the held shards are still proven and answered; the hosting screen
  // tells what is missing.
  if (const auto refusal = co_await start_duties(node, handles)) {
    kLog.warn("chưa bật được WebRTC", {{"error", refusal->display()}});
  }
  co_await owe_matching_leave(node);
}

// Hosting as the stored choice wants it, once the wallet can sign. True when it is settled (on,
// off with its duties running, or refused for a reason other than the locked wallet).
runtime::Task<bool> resume_hosting(NodeState& node) {
  try {
    if (co_await hosting_wanted(node)) {
      co_await set_hosting_enabled(node, true);
    } else if (const auto handles = co_await host_handles(node)) {
      co_await start_owed_duties(node, *handles);
    }
  } catch (const NodeError& error) {
    if (wallet_is_locked(error)) co_return false;
    kLog.warn("chưa bật được vai trò cho thuê", {{"error", error.display()}});
  }
  co_return true;
}

runtime::Task<void> resume_when_unlocked(NodeState& node) {
  const auto cancel = node.cancel.child();
  while (true) {
    if (co_await runtime::sleep_or_cancelled(*node.clock, cancel, kUnlockPoll) == runtime::SleepOutcome::Cancelled) {
      co_return;
    }
    if (!co_await node.wallet->signer()) continue;
    // Raced against the stop: resuming reads the chain endpoint. The stored choice stays for the
    // next start.
    const auto settled = co_await runtime::pass_or_cancelled(cancel, resume_hosting(node));
    if (!settled) co_return;
    if (*settled) break;
  }
  {
    auto hosting = co_await node.host_tasks.lock();
    hosting->waiting_for_unlock = false;
  }
  node.change_counter.fetch_add(1);
}

// Marks hosting as waiting for the wallet and starts the one task that resumes it.
runtime::Task<void> wait_for_unlock(NodeState& node) {
  {
    auto hosting = co_await node.host_tasks.lock();
    if (hosting->waiting_for_unlock) co_return;
    hosting->waiting_for_unlock = true;
  }
  co_await add_task(node, resume_when_unlocked(node));
}

// Shards in these states are owed to their owners: proofs, answers and reads. A shard still
// 'matching' may hold its slot already (its match mined just before a stop): only the duty tasks
// run the reconciliation that settles it.
runtime::Task<bool> holds_contracts(const HostHandles& handles) {
  using features::storage::ShardState;
  for (const auto state : {ShardState::Matched, ShardState::Matching}) {
    const auto held = co_await handles.storage->list_by_state(state);
    if (!held.empty()) co_return true;
  }
  co_return false;
}

// A storage folder that cannot be used takes the offer out of automatic matching, so that no new
// order is matched to a provider that would refuse its shard (the intake refuses every one), and
// gives it back once the folder is sound again while hosting is on. Either way the window hears
// of it at once.
runtime::Task<void> folder_changed(NodeState& node, std::optional<std::string> problem) {
  node.change_counter.fetch_add(1);
  // The change is the matching task's: the proof pass that found it goes on at once.
  try {
    co_await request_matching(node, problem ? MatchingChange::MayLeave : MatchingChange::MayReturn);
  } catch (const NodeError& error) {
    kLog.warn("chưa đổi được tự khớp của chào giá theo thư mục lưu trữ", {{"error", error.display()}});
  }
}

}  // namespace

runtime::Task<void> resume_hosting_at_start(NodeState& node) {
  const bool wanted = co_await hosting_wanted(node);
  const auto handles = co_await host_handles(node);
  // Switched off before a stop that came before the wallet could sign: the offer may still match.
  if (!wanted && handles) co_await make_owed_leave(node);
  if (!wanted && !(handles && co_await holds_contracts(*handles))) co_return;
  if (co_await resume_hosting(node)) co_return;
  kLog.warn("chưa bật được vai trò cho thuê", {{"error", std::string(kHostingPausedText)}});
  co_await wait_for_unlock(node);
}

runtime::Task<void> release_host(NodeState& node) {
  {
    auto hosting = co_await node.host_tasks.lock();
    if (hosting->started) {
      hosting->token.cancel();
      hosting->tracker->close();
      hosting->started = false;
      hosting->signalling = false;
    }
  }
  node.forwarder->set_intake_open(false);
  co_await node.forwarder->clear();
  auto slot = co_await node.host.write();
  *slot = std::nullopt;
}

runtime::Task<void> set_hosting_enabled(NodeState& node, bool enabled) {
  if (!enabled) {
    node.forwarder->set_intake_open(false);
    co_await store_setting(node, kHostingSetting, "0");
    const auto handles = co_await host_handles(node);
    if (!handles) co_return;
    // Off holds even when the offer cannot leave automatic matching now (a locked wallet, a chain
    // error): the intake is closed, an owner that still picks this offer is refused before
    // anything is locked, and the leave is owed until it is done, across a restart too. Without
    // an in-node wallet there is no offer of this node's to take out.
    co_await owe_matching_leave(node);
    co_return;
  }
  co_await require_signer(node);
  const auto blockers = co_await hosting_blockers(node);
  if (std::find(blockers.begin(), blockers.end(), kBlockerWslMissing) != blockers.end()) {
    throw NodeError::coded(std::string(sentence::kHostingNeedsWsl), ErrorCode::WslRequired);
  }
  auto handles = co_await host_handles(node);
  if (!handles) throw NodeError::coded(std::string(sentence::kNoStorage), ErrorCode::NotReady);
  if (const auto address = advertised_address(node.endpoint)) handles->offers->set_endpoint(*address);
  // The duties owed to the contracts held run even when new ones cannot come in. An offer the
  // user wants matched (no other can be) would only see its shards refused, so it leaves matching.
  if (auto refusal = co_await start_duties(node, *handles)) {
    const auto wanted = co_await db::kv_get(node.pool, std::string(kAutoMatchWantedSetting));
    if (wanted && *wanted == "1") co_await request_matching(node, MatchingChange::MayLeave);
    throw std::move(*refusal);
  }
  node.forwarder->set_intake_open(true);
  co_await store_setting(node, kHostingSetting, "1");
  co_await request_matching(node, MatchingChange::MayReturn);
}

}  // namespace vortan::app
