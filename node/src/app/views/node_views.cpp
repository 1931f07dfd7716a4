#include "app/views/node_views.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "api/error.hpp"
#include "api/host/state.hpp"
#include "api/views/alerts.hpp"
#include "api/views/status.hpp"
#include "api/views/values.hpp"
#include "api/views/wallet.hpp"
#include "app/hosting.hpp"
#include "app/node_state.hpp"
#include "base/text.hpp"
#include "features/chain_sync/service.hpp"
#include "features/proofs/repo.hpp"
#include "features/slashing_watch/repo.hpp"
#include "net/quic/peer_net.hpp"
#include "store/db/settings.hpp"

namespace vortan::app::views {

namespace {

// The mirror's read models: the node's own, or, on a node state opened without the chain sync
// (the wallet commands alone), the same reads over its database.
std::shared_ptr<const features::chain_sync::ChainSyncService> mirror_of(const NodeState& node) {
  if (node.chain_sync) return node.chain_sync;
  return std::make_shared<features::chain_sync::ChainSyncService>(node.pool, node.clock, node.config.chain.start_block);
}

// How long a view waits for one read of the chain. The client's own limit (30 s) suits the
// follower and the writes; a view waited on by the window and the status events must say
// "offline" within seconds when the endpoint is dead, and shows what the mirror knows meanwhile.
constexpr std::chrono::milliseconds kViewReadTimeout{3000};

// A client for the views' reads over the node's chain settings, with the short time-out and no
// sender: views never sign.
chain::ChainClient view_chain(const NodeState& node) {
  // A view can wait: a duty due goes to the endpoint first.
  chain::RpcOptions options(kViewReadTimeout);
  options.priority = chain::RequestPriority::Deferrable;
  return chain::connect_provider(node.chain.settings(), options);
}

// The timing, or genesis 0 with 1-second periods when it cannot be had.
runtime::Task<api::views::ChainTiming> timing_or_fallback(NodeState& node, const chain::ChainClient& chain) {
  try {
    co_return co_await api::views::chain_timing(node.timing, chain, node.pool);
  } catch (const NodeError&) {
    co_return api::views::ChainTiming{0, 1, 0};
  }
}
runtime::Task<api::views::ChainTiming> timing_or_fallback(NodeState& node) {
  co_return co_await timing_or_fallback(node, view_chain(node));
}

runtime::Task<std::optional<std::uint64_t>> latest_block(chain::ChainClient chain) {
  try {
    co_return co_await chain.block_number();
  } catch (const NodeError&) {
    co_return std::nullopt;
  }
}

runtime::Task<bool> setting_is_one(const NodeState& node, std::string_view key) {
  std::string name(key);
  const auto value = co_await db::kv_get(node.pool, std::move(name));
  co_return value && *value == "1";
}

// At most this many of the provider's penalty events are read.
constexpr std::int64_t kPenaltyEvents = 1000;

// While hosting waits for the wallet: when the market counted the newest miss of this provider's
// proofs (of its penalty `events`) whose check is later than the `last` proof made here; none when
// there is no such miss.
std::optional<std::uint64_t> missed_while_waiting(const std::vector<features::chain_sync::ChainEvent>& events,
                                                  const std::optional<features::proofs::ProofRecord>& last) {
  std::optional<std::uint64_t> at;
  std::uint64_t newest = 0;
  for (const auto& miss : api::views::counted_misses(events)) {
    if (last && last->period >= miss.period) continue;
    if (!at || miss.period > newest) {
      newest = miss.period;
      at = miss.at;
    }
  }
  return at;
}

}  // namespace

runtime::Task<std::vector<features::chain_sync::ChainEvent>> own_penalty_events(NodeState& node) {
  const std::string provider = wallet_address_text(node);
  if (provider.empty() || !node.chain_sync) co_return std::vector<features::chain_sync::ChainEvent>{};
  std::optional<std::string> name = "Slashed";
  std::optional<std::string> party = provider;
  auto events = co_await node.chain_sync->list_events(std::move(name), std::move(party), 0, kPenaltyEvents);
  // The node may be the owner of other slots that were penalised; only its own slots count.
  std::erase_if(events, [&](const features::chain_sync::ChainEvent& event) {
    return !event.provider || text::to_lower(*event.provider) != text::to_lower(provider);
  });
  co_return events;
}

runtime::Task<std::optional<features::proofs::ProofRecord>> last_proof_record(NodeState& node) {
  auto reading = node.pool.run([](db::Connection& c) { return features::proofs::repo::list_recent(c, 1); });
  const auto recent = co_await std::move(reading);
  if (recent.empty()) co_return std::nullopt;
  co_return recent.front();
}

runtime::Task<api::views::ChainTiming> chain_timing(NodeState& node) {
  const auto chain = view_chain(node);
  co_return co_await api::views::chain_timing(node.timing, chain, node.pool);
}

std::string wallet_address_text(const NodeState& node) { return api::views::wallet_address_text(*node.wallet); }

std::string_view endpoint_state_text(const NodeState& node) {
  switch (node.chain.provider().endpoint_state().reach) {
    case chain::EndpointReach::Answering:
      return "answering";
    case chain::EndpointReach::Refusing:
      return "refusing";
    case chain::EndpointReach::Silent:
      return "not_answering";
    case chain::EndpointReach::Unknown:
      break;
  }
  return "unknown";
}

std::uint64_t clock_now(const NodeState& node) { return api::views::clock_now(*node.clock); }

runtime::Task<nlohmann::json> wallet_view(NodeState& node) {
  const auto chain = view_chain(node);
  co_return co_await api::views::wallet_view(*node.wallet, chain);
}


runtime::Task<nlohmann::json> status_view(NodeState& node) {
  api::views::StatusFacts facts;
  const auto wallet = co_await features::wallet::service::wallet_info(*node.wallet);
  if (wallet) facts.wallet = api::views::StatusFacts::Wallet{wallet->address, wallet->is_metamask, wallet->unlocked};

  // The block and the timing at once, each bounded by the views' short time-out.
  using namespace boost::asio::experimental::awaitable_operators;
  const auto chain = view_chain(node);
  auto [block, timing] = co_await (latest_block(chain) && timing_or_fallback(node, chain));
  facts.online = block.has_value();
  // Offline shows block 0: a block read earlier says nothing of where the chain is now.
  facts.block_number = block.value_or(0);

  // Without the timing no real schedule has a check left, so next_check shows null.
  const std::uint64_t now = clock_now(node);
  const auto host = co_await host_handles(node);
  const auto mirror = mirror_of(node);
  facts.next_check = co_await api::views::next_check(timing, now, *mirror, wallet_address_text(node),
                                                     host ? host->storage.get() : nullptr);
  // The node changes the offer's matching by itself (hosting off, the folder gone and back): the
  // window hears of it here.
  if (const std::string provider = wallet_address_text(node); !provider.empty()) {
    const auto offer = co_await mirror->get_offer(provider);
    if (offer && offer->active) facts.offer_auto_match = offer->auto_match;
  }

  // The hosting screen's last check: a newly proven one may change nothing else the window
  // watches (no row moves when its payment is too small to show), and it must still be told.
  // Both it and a missed check while hosting waits come of the same two reads.
  const bool paused = co_await hosting_paused(node);
  std::vector<features::chain_sync::ChainEvent> penalties;
  std::optional<features::proofs::ProofRecord> last;
  if (host || paused) {
    penalties = co_await own_penalty_events(node);
    last = co_await last_proof_record(node);
  }
  if (host) facts.last_proof = api::host::last_check_json(last, api::views::counted_misses(penalties));

  facts.wsl_installed = co_await probe_wsl_prover(node);
  const auto awaiting = co_await node.pool.run(
      [](db::Connection& c) { return features::slashing_watch::repo::count_awaiting_approval(c); });
  facts.reports_awaiting_approval = static_cast<std::uint64_t>(std::max<std::int64_t>(awaiting, 0));
  // A report that waits to be sent, of an order that has ended too: only the claim can send it now
  // that no file shows a risk, and the window says why it waits.
  const auto [unsent, unsent_reason] = co_await node.pool.run([](db::Connection& c) {
    return std::pair(features::slashing_watch::repo::count_unsent(c),
                     features::slashing_watch::repo::oldest_unsent_reason(c));
  });
  facts.reports_unsent = static_cast<std::uint64_t>(std::max<std::int64_t>(unsent, 0));
  if (unsent_reason) facts.report_unsent_reason = api::error::user_message(NodeError::chain(*unsent_reason));

  const auto keys = co_await node.keys->key_status();
  facts.root_key_locked = keys.locked;
  facts.backup_confirmed = keys.confirmed;
  facts.confirm_indices = keys.confirm_indices;

  facts.onboarded = co_await setting_is_one(node, features::keys::kOnboardedSetting);
  facts.hosting_enabled = co_await setting_is_one(node, kHostingSetting);
  if (paused) {
    facts.hosting_paused = std::string(kHostingPausedText);
    facts.missed_check_at = missed_while_waiting(penalties, last);
  }

  facts.chain_id = node.config.chain.chain_id;
  facts.peers = node.endpoint ? node.endpoint->peer_count() : 0;
  facts.relay_reachable = node.endpoint && node.endpoint->relay_reachable();
  facts.relay_configured = node.relays.url && !node.relays.url->empty();
  const auto relays = node.relays.current->borrow();
  facts.relay_servers = relays ? relays->relays.size() : 0;
  // The address of a page that waits, so that a user whose browser did not open can open it.
  for (auto& page : node.bridge->waiting_pages()) {
    facts.bridge_pages.push_back({std::move(page.kind), std::move(page.url)});
  }
  co_return api::views::status_json(facts);
}


namespace {

runtime::Task<api::views::FilesContext> files_context(NodeState& node) {
  api::views::FilesContext context;
  try {
    context.timing = co_await api::views::chain_timing(node.timing, view_chain(node), node.pool);
  } catch (const NodeError&) {
    context.timing = api::views::ChainTiming{0, 1, 0};
    context.timing_known = false;
  }
  context.now = clock_now(node);
  context.owner = wallet_address_text(node);
  context.web_url = node.config.web_url;
  co_return context;
}

}  // namespace

runtime::Task<nlohmann::json> files_view(NodeState& node, std::optional<std::string> search) {
  auto context = co_await files_context(node);
  const auto mirror = mirror_of(node);
  co_return co_await api::views::files_view(*node.orders, *mirror, std::move(context), std::move(search));
}

runtime::Task<std::map<std::string, std::string>> order_row_facts(NodeState& node) {
  auto context = co_await files_context(node);
  const auto mirror = mirror_of(node);
  co_return co_await api::views::order_row_facts(*mirror, std::move(context));
}

runtime::Task<core::u128> order_total_cost(NodeState& node, std::optional<api::views::OrderSchedule> schedule,
                                           std::string price, std::string per_check, std::int64_t shard_bytes,
                                           std::int64_t duration, std::int64_t slots) {
  const auto timing = co_await timing_or_fallback(node);
  co_return api::views::order_total_cost(timing.period_len, schedule, price, per_check, shard_bytes, duration, slots);
}

}  // namespace vortan::app::views
