#include "app/host/views.hpp"

#include <nlohmann/json.hpp>

#include "api/host/disks.hpp"
#include "api/host/offers.hpp"
#include "api/host/state.hpp"
#include "api/views/alerts.hpp"
#include "api/views/host_contracts.hpp"
#include "app/auto_match.hpp"
#include "app/hosting.hpp"
#include "app/views/node_views.hpp"
#include "base/runtime/runtime.hpp"
#include "base/sentences.hpp"
#include "base/text.hpp"
#include "base/units.hpp"
#include "features/chain_sync/service.hpp"
#include "features/offers/service.hpp"
#include "features/proofs/service.hpp"
#include "features/retrieval_answer/repo.hpp"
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

// The provider's payments and the speed rewards among them, as the mirror's store sums them.
struct PaymentFilters {
  features::chain_sync::EventTotalFilter payments;
  features::chain_sync::EventTotalFilter speed_rewards;
};

PaymentFilters payment_filters(const std::string& provider) {
  PaymentFilters filters;
  filters.payments.name = "PaymentReleased";
  filters.payments.provider = provider;
  filters.speed_rewards = filters.payments;
  filters.speed_rewards.kind = 1;
  return filters;
}

// What the market released to the provider over all its payments, and the speed rewards among
// them, summed by the mirror's store however many there are.
Task<api::host::Earnings> earnings_of(NodeState& node, const std::string& provider) {
  const PaymentFilters filters = payment_filters(provider);
  const std::vector<std::string> amount = {"amount"};
  api::host::Earnings earnings;
  if (provider.empty()) co_return earnings;
  const auto capped = [](core::u128 a, core::u128 b) { return b > ~core::u128{0} - a ? ~core::u128{0} : a + b; };
  const auto paid = co_await node.chain_sync->sum_event_amounts(filters.payments, amount);
  for (const auto& [order_id, total] : paid) earnings.earned_total = capped(earnings.earned_total, total);
  const auto rewarded = co_await node.chain_sync->sum_event_amounts(filters.speed_rewards, amount);
  for (const auto& [order_id, total] : rewarded) earnings.speed_reward_total = capped(earnings.speed_reward_total, total);
  co_return earnings;
}

// What the market released to the provider and the speed rewards among them, per slot, over all
// of its payments.
Task<api::host::SlotEarnings> provider_slot_earnings(NodeState& node, const std::string& provider) {
  const PaymentFilters filters = payment_filters(provider);
  const std::vector<std::string> amount = {"amount"};
  const auto paid = co_await node.chain_sync->sum_event_amounts_by_slot(filters.payments, amount);
  const auto rewarded = co_await node.chain_sync->sum_event_amounts_by_slot(filters.speed_rewards, amount);
  co_return api::host::slot_earnings(paid, rewarded);
}

// What the market counted against this provider's slots, as the mirrored penalty events tell
// it: the miss that ended each terminated contract, the first misses, and every miss of either
// kind; none without a wallet or a mirror.
struct Penalties {
  features::proofs::TerminationCauses terminated;
  std::vector<features::proofs::ChainMiss> first_misses;
  std::vector<features::proofs::ChainMiss> counted;
};

Task<Penalties> chain_penalties(NodeState& node) {
  const auto events = co_await views::own_penalty_events(node);
  co_return Penalties{api::views::termination_causes(events), api::views::first_misses(events),
                      api::views::counted_misses(events)};
}

Task<bool> shard_file_present(std::filesystem::path path) {
  auto looking = runtime::run_blocking([path = std::move(path)] {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
  });
  co_return co_await std::move(looking);
}

// The retrieval checks open against this provider, each naming its contract.
Task<std::vector<features::proofs::Alert>> open_retrieval_alerts(NodeState& node, const HostHandles& host) {
  auto reading = node.pool.run([](db::Connection& c) { return features::retrieval_answer::repo::list_open(c); });
  const auto open = co_await std::move(reading);
  std::vector<features::proofs::Alert> alerts;
  if (open.empty()) co_return alerts;
  const auto matched = co_await host.storage->list_by_state(features::storage::ShardState::Matched);
  const auto folder_problem = co_await host.storage->check_folder();
  for (const auto& challenge : open) {
    features::proofs::Alert alert;
    alert.kind = features::proofs::AlertKind::RetrievalOpen;
    alert.order_id = challenge.order_id;
    alert.slot = challenge.slot;
    alert.challenge_id = challenge.challenge_id;
    const features::storage::StoredShard* held = nullptr;
    for (const auto& shard : matched) {
      if (shard.order_id == challenge.order_id && shard.slot == challenge.slot) held = &shard;
    }
    if (held != nullptr) alert.owner = held->owner;
    const std::string asked = sentence::fill(
        sentence::kRetrievalAsked, {std::to_string(challenge.order_id), std::to_string(challenge.slot)});
    // The answer is read from the shard's file: while the folder or the file is gone every answer
    // fails, and saying that the node answers by itself would leave the user waiting for a miss.
    std::optional<std::string> unreadable = folder_problem;
    bool present = false;
    if (!unreadable && held != nullptr) present = co_await shard_file_present(held->path);
    if (!unreadable && !present) unreadable = std::string(sentence::kShardFileGone);
    alert.message = unreadable ? asked + " " + sentence::fill(sentence::kRetrievalUnanswerable, {*unreadable})
                               : asked + " " + std::string(sentence::kRetrievalAnsweredByItself);
    alert.at = challenge.updated_at;
    alert.deadline = challenge.deadline;
    alerts.push_back(std::move(alert));
  }
  co_return alerts;
}

// Every alert of the hosting screens, with what the chain counted.
Task<std::vector<features::proofs::Alert>> host_alerts(NodeState& node, const HostHandles& host, Penalties penalties) {
  auto alerts = co_await host.proofs->alerts(std::move(penalties.terminated), std::move(penalties.first_misses));
  auto retrievals = co_await open_retrieval_alerts(node, host);
  for (auto& alert : retrievals) alerts.push_back(std::move(alert));
  if (auto problem = co_await signalling_problem(node)) {
    features::proofs::Alert alert;
    alert.kind = features::proofs::AlertKind::WebRtcMissing;
    alert.message = std::move(problem->text) + " " + std::string(kSignallingMissingText);
    alert.at = problem->since;
    alerts.push_back(std::move(alert));
  }
  co_return alerts;
}

// The offer as the window's refreshes show it: the mirror's once it holds the node's own writes.
Task<json> shown_offer_json(NodeState& node, const HostHandles& host, std::uint64_t used_bytes) {
  const auto shown = co_await host.offers->shown_offer();
  if (!shown) co_return json(nullptr);
  co_return api::host::offer_json(shown->offer, views::wallet_address_text(node), shown->posted_at, used_bytes);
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
  const bool enabled = co_await hosting_switched_on(node);
  // Awaited on a line of its own: GCC 12 frees the temporaries of a conditional that holds a
  // co_await twice.
  const bool waiting = co_await hosting_paused(node);
  const json paused = waiting ? json(std::string(kHostingPausedText)) : json(nullptr);
  auto host = co_await host_handles(node);
  if (!host) {
    co_return json{{"enabled", enabled},          {"paused", paused},            {"blockers", blockers},
                   {"storage", nullptr},
                   {"offer", nullptr},            {"collateral_locked", "0"},    {"earned_total", "0"},
                   {"speed_reward_total", "0"},   {"alerts", json::array()},     {"last_proof", nullptr},
                   {"auto_match_wanted", nullptr}, {"auto_match_waits", nullptr}};
  }
  const auto usage = co_await host->storage->usage();
  const auto records = co_await host->proofs->contract_proof_status();
  const auto locked = api::host::matched_collateral(records);
  const std::string party = views::wallet_address_text(node);
  const auto earnings = co_await earnings_of(node, party);

  auto alerts = json::array();
  auto penalties = co_await chain_penalties(node);
  const auto current = co_await host_handles(node);
  if (current) {
    auto built = co_await host_alerts(node, *current, penalties);
    for (auto& entry : api::views::alerts_json(std::move(built))) alerts.push_back(std::move(entry.second));
  }
  const std::optional<features::proofs::ProofRecord> last = co_await views::last_proof_record(node);

  const std::filesystem::path folder = host->storage->storage_dir();
  auto measuring = disk_free_bytes(node, folder);
  const std::uint64_t free = co_await std::move(measuring);
  json storage = api::host::storage_json(folder, usage.capacity, core::saturating_add(usage.stored, usage.reserved), free);
  json offer = co_await shown_offer_json(node, *host, usage.stored);
  host.reset();
  json wanted = nullptr;
  json waits = nullptr;
  if (offer.is_object() && current) {
    const auto wish = co_await auto_match_wish(node, *current, offer.at("auto_match").get<bool>());
    wanted = wish.wanted;
    if (wish.waits) waits = *wish.waits;
  }
  co_return json{{"enabled", enabled},
                 {"paused", paused},
                 {"blockers", blockers},
                 {"storage", std::move(storage)},
                 {"offer", std::move(offer)},
                 {"collateral_locked", units::u128_text(locked.collateral)},
                 {"earned_total", units::u128_text(earnings.earned_total)},
                 {"speed_reward_total", units::u128_text(earnings.speed_reward_total)},
                 {"alerts", std::move(alerts)},
                 {"last_proof", api::host::last_check_json(last, penalties.counted)},
                 {"auto_match_wanted", std::move(wanted)},
                 {"auto_match_waits", std::move(waits)}};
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
  auto records = co_await host->proofs->contract_proof_status();
  // What the market paid each slot, speed rewards included, is the chain's to tell.
  const std::string party = views::wallet_address_text(node);
  if (node.chain_sync && !party.empty()) {
    const auto paid = co_await provider_slot_earnings(node, party);
    for (auto& record : records) {
      const auto found = paid.find({record.order_id, record.slot});
      const api::host::Earnings slot = found == paid.end() ? api::host::Earnings{} : found->second;
      record.earned = units::u128_text(slot.earned_total);
      record.speed_reward = units::u128_text(slot.speed_reward_total);
    }
  }
  co_return api::views::host_contract_rows(timing.genesis, timing.period_len, now, records);
}

Task<std::vector<api::views::AlertEntry>> proof_alert_entries(NodeState& node) {
  auto host = co_await host_handles(node);
  if (!host) co_return std::vector<api::views::AlertEntry>{};
  auto penalties = co_await chain_penalties(node);
  auto alerts = co_await host_alerts(node, *host, std::move(penalties));
  co_return api::views::alerts_json(std::move(alerts));
}

}  // namespace vortan::app::host

#pragma GCC diagnostic pop
