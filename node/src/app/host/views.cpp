#include "app/host/views.hpp"

#include <nlohmann/json.hpp>

#include "api/host/disks.hpp"
#include "api/host/offers.hpp"
#include "api/host/state.hpp"
#include "api/views/alerts.hpp"
#include "api/views/host_contracts.hpp"
#include "app/hosting.hpp"
#include "app/views/node_views.hpp"
#include "base/runtime/runtime.hpp"
#include "base/text.hpp"
#include "base/units.hpp"
#include "features/chain_sync/service.hpp"
#include "features/offers/service.hpp"
#include "features/proofs/repo.hpp"
#include "features/proofs/service.hpp"
#include "features/storage/service.hpp"
#include "store/db/settings.hpp"
#include "vortan/core/arithmetic.hpp"

// GCC 12 reports a mismatched delete on these coroutines' frames that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vortan::app::host {
namespace {

using nlohmann::json;
using runtime::Task;

// At most this many payment events are summed into the earnings, newest first.
constexpr std::int64_t kEarningsEvents = 10000;
// At most this many of the provider's penalty events are read for the causes of terminations.
constexpr std::int64_t kPenaltyEvents = 1000;

// The miss that ended each terminated contract of this provider, as the mirrored market events
// tell it; none without a wallet or a mirror.
Task<features::proofs::TerminationCauses> termination_causes(NodeState& node) {
  const std::string provider = views::wallet_address_text(node);
  if (provider.empty() || !node.chain_sync) co_return features::proofs::TerminationCauses{};
  std::optional<std::string> name = "Slashed";
  std::optional<std::string> party = provider;
  auto events = co_await node.chain_sync->list_events(std::move(name), std::move(party), 0, kPenaltyEvents);
  // The node may be the owner of other slots that were penalised; only its own slots count.
  std::erase_if(events, [&](const features::chain_sync::ChainEvent& event) {
    return !event.provider || text::to_lower(*event.provider) != text::to_lower(provider);
  });
  co_return api::views::termination_causes(events);
}

}  // namespace

Task<std::uint64_t> disk_free_bytes(const NodeState& node, std::filesystem::path path) {
  auto disks = node.disks;
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto measuring = runtime::run_blocking(
      [disks, path = std::move(path)] { return api::host::disk_free_bytes(path, disks->list()); });
  co_return co_await std::move(measuring);
}

Task<HostHandles> require_storage(NodeState& node) {
  auto handles = co_await host_handles(node);
  if (!handles) throw NodeError::coded(std::string(kNoStorageText), ErrorCode::NotReady);
  co_return std::move(*handles);
}

Task<json> offer_view(NodeState& node) {
  const HostHandles host = co_await require_storage(node);
  const auto usage = co_await host.storage->usage();
  const auto offer = co_await host.offers->current_offer();
  if (!offer) co_return json(nullptr);
  std::string provider = views::wallet_address_text(node);
  std::uint64_t posted_at = views::clock_now(node);
  if (!provider.empty()) {
    auto reading = node.chain_sync->get_offer(provider);
    const auto mirrored = co_await std::move(reading);
    if (mirrored && mirrored->active && mirrored->posted_at > 0) {
      posted_at = static_cast<std::uint64_t>(mirrored->posted_at);
    }
  }
  co_return api::host::offer_json(*offer, provider, posted_at, usage.stored);
}

Task<json> host_state_view(NodeState& node) {
  const auto blockers = co_await hosting_blockers(node);
  std::string key(kHostingSetting);
  const auto setting = co_await db::kv_get(node.pool, std::move(key));
  const bool enabled = setting && *setting == "1";
  // Awaited on a line of its own: GCC 12 frees the temporaries of a conditional that holds a
  // co_await twice.
  const bool waiting = co_await hosting_paused(node);
  const json paused = waiting ? json(std::string(kHostingPausedText)) : json(nullptr);
  auto host = co_await host_handles(node);
  if (!host) {
    co_return json{{"enabled", enabled},          {"paused", paused},            {"blockers", blockers},
                   {"storage", nullptr},
                   {"offer", nullptr},            {"collateral_locked", "0"},    {"earned_total", "0"},
                   {"speed_reward_total", "0"},   {"alerts", json::array()},     {"last_proof", nullptr}};
  }
  const auto usage = co_await host->storage->usage();
  const auto records = co_await host->proofs->contract_proof_status();
  const auto locked = api::host::matched_collateral(records);
  std::string party = views::wallet_address_text(node);
  std::optional<std::string> name = "PaymentReleased";
  std::optional<std::string> party_filter = party;
  const auto payments = co_await node.chain_sync->list_events(std::move(name), std::move(party_filter), 0,
                                                              kEarningsEvents);
  const auto earnings = api::host::provider_earnings(payments, party);

  auto alerts = json::array();
  const auto current = co_await host_handles(node);
  if (current) {
    auto causes = co_await termination_causes(node);
    auto built = co_await current->proofs->alerts(std::move(causes));
    for (auto& entry : api::views::alerts_json(std::move(built))) alerts.push_back(std::move(entry.second));
  }
  auto reading_proofs = node.pool.run([](db::Connection& c) { return features::proofs::repo::list_recent(c, 1); });
  const auto recent = co_await std::move(reading_proofs);
  const std::optional<features::proofs::ProofRecord> last =
      recent.empty() ? std::nullopt : std::optional(recent.front());

  const std::filesystem::path folder = host->storage->storage_dir();
  auto measuring = disk_free_bytes(node, folder);
  const std::uint64_t free = co_await std::move(measuring);
  json storage = api::host::storage_json(folder, usage.capacity, core::saturating_add(usage.stored, usage.reserved), free);
  host.reset();
  json offer = co_await offer_view(node);
  co_return json{{"enabled", enabled},
                 {"paused", paused},
                 {"blockers", blockers},
                 {"storage", std::move(storage)},
                 {"offer", std::move(offer)},
                 {"collateral_locked", units::u128_text(locked.collateral)},
                 {"earned_total", units::u128_text(earnings.earned_total)},
                 {"speed_reward_total", units::u128_text(earnings.speed_reward_total)},
                 {"alerts", std::move(alerts)},
                 {"last_proof", api::host::last_proof_json(last)}};
}

Task<json> host_contracts_view(NodeState& node) {
  auto host = co_await host_handles(node);
  if (!host) co_return json::array();
  features::proofs::ChainTiming timing{0, 1, 0};
  try {
    timing = co_await views::chain_timing(node);
  } catch (const NodeError&) {
    // Without the timing the span is shown in periods.
  }
  const std::uint64_t now = views::clock_now(node);
  const auto records = co_await host->proofs->contract_proof_status();
  co_return api::views::host_contract_rows(timing.genesis, timing.period_len, now, records);
}

Task<std::vector<api::views::AlertEntry>> proof_alert_entries(NodeState& node) {
  auto host = co_await host_handles(node);
  if (!host) co_return std::vector<api::views::AlertEntry>{};
  auto causes = co_await termination_causes(node);
  auto alerts = co_await host->proofs->alerts(std::move(causes));
  co_return api::views::alerts_json(std::move(alerts));
}

}  // namespace vortan::app::host

#pragma GCC diagnostic pop
