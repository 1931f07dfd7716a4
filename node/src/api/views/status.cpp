/*
 * Works out when the node's next storage check is due and writes the status object. next_check
 * turns the time into a period, asks next_schedule_point for the next check of the matched slots
 * and shards, keeps the earliest with keep_smaller and turns it back into seconds. status_json
 * does no reading of its own: it formats the facts it is given, with a next check the caller has
 * already obtained.
 */
#include "api/views/status.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <vector>

#include "api/views/values.hpp"
#include "features/chain_sync/service.hpp"
#include "features/storage/service.hpp"

namespace vortan::api::views {

namespace {

using core::saturating_add;
using core::saturating_mul;

// An absent candidate leaves best alone, so schedules that have run out can be passed in without a
// test by the caller.
void keep_smaller(std::optional<std::uint64_t>& best, std::optional<std::uint64_t> candidate) {
  if (candidate && (!best || *candidate < *best)) best = candidate;
}

}  // namespace

std::string_view network_name(std::uint64_t chain_id) {
  switch (chain_id) {
    case 42161:
      return "Arbitrum One";
    case 421614:
      return "Arbitrum Sepolia";
    case 412346:
      return "Arbitrum devnode (local)";
    // An unlisted id gets the general name, and so does the 0 that StatusFacts starts with.
    default:
      return "Arbitrum";
  }
}

// With start 10, interval 5 and count 3 the checks are 10, 15 and 20 and the end is 25. Period 9
// gives 10, and period 15 gives 20, since the answer must lie strictly after it. Period 20 leads
// to 25, which is not before the end, so there is none.
std::optional<std::uint64_t> next_schedule_point(const core::CheckSchedule& schedule, std::uint64_t period) noexcept {
  if (schedule.count == 0 || schedule.interval == 0) return std::nullopt;
  std::uint64_t candidate = schedule.start;
  if (period >= schedule.start) {
    const auto latest = core::latest_schedule_point(schedule, period);
    candidate = saturating_add(latest.value_or(schedule.start), schedule.interval);
  }
  const std::uint64_t end = saturating_add(schedule.start, saturating_mul(schedule.count, schedule.interval));
  if (candidate >= end) return std::nullopt;
  return candidate;
}

// The owner is taken by value, so the task holds its own copy. The mirror and the storage are held
// by reference and pointer across suspensions and must outlive the task.
runtime::Task<std::optional<std::uint64_t>> next_check(ChainTiming timing, std::uint64_t now,
                                                       const features::chain_sync::ChainSyncService& mirror,
                                                       std::string owner,
                                                       const features::storage::StorageService* storage) {
  // These tests guard the next line: a period length of 0 would divide by zero, and a time before
  // genesis would wrap to a huge period.
  if (timing.period_len == 0 || now < timing.genesis) co_return std::nullopt;
  // Rounds down to the period now in progress: genesis 1000, length 60 and now 1130 give period 2.
  const std::uint64_t period = (now - timing.genesis) / timing.period_len;
  std::optional<std::uint64_t> best;

  const auto orders = co_await mirror.list_orders_by_owner(std::move(owner));
  for (const auto& order : orders) {
    // The values are signed in the mirror, so they are clamped before the cast, which would make a
    // negative one huge. A step below 1 becomes 1; negative checks become 0, which yields no
    // candidate.
    const auto every = static_cast<std::uint64_t>(std::max<std::int64_t>(order.step, 1));
    const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(order.checks, 0));
    const auto slots = co_await mirror.list_slots(static_cast<std::uint64_t>(std::max<std::int64_t>(order.order_id, 0)));
    for (const auto& slot : slots) {
      // is_slot_period also establishes that the optional holds a value, which the dereference
      // below relies on.
      if (slot.status != 1 || !is_slot_period(slot.first_period)) continue;
      const core::CheckSchedule schedule{static_cast<std::uint64_t>(*slot.first_period), every, count};
      keep_smaller(best, next_schedule_point(schedule, period));
    }
  }

  // A null storage pointer skips the hosted shards, so the answer then rests on the owner's orders
  // alone.
  if (storage) {
    const auto shards = co_await storage->list_by_state(features::storage::ShardState::Matched);
    for (const auto& shard : shards) {
      if (!shard.first_period) continue;
      // Step and checks go in as stored, without the clamping used for orders; a 0 in either
      // yields no candidate.
      keep_smaller(best, next_schedule_point({*shard.first_period, shard.step, shard.checks}, period));
    }
  }

  if (!best) co_return std::nullopt;
  // Turns the period back into the second it starts at: period 20 with genesis 1000 and length 60
  // gives 2200. Saturation keeps a far-off period from wrapping to an early time.
  co_return saturating_add(timing.genesis, saturating_mul(*best, timing.period_len));
}

// Optional facts become null while their keys stay, so a reader can rely on the shape of the
// object.
nlohmann::json status_json(const StatusFacts& facts) {
  nlohmann::json wallet = nullptr;
  if (facts.wallet) {
    wallet = {{"address", facts.wallet->address}, {"kind", facts.wallet->is_metamask ? "metamask" : "in_node"}};
  }
  nlohmann::json indices = nullptr;
  if (facts.confirm_indices) indices = std::vector<unsigned>(facts.confirm_indices->begin(), facts.confirm_indices->end());
  nlohmann::json next = nullptr;
  if (facts.next_check) next = *facts.next_check;
  nlohmann::json pages = nlohmann::json::array();
  for (const auto& page : facts.bridge_pages) pages.push_back({{"kind", page.kind}, {"url", page.url}});
  // The wallet lock is true only for a wallet that exists and is not unlocked. Without a wallet it
  // is false, so readers must look at the wallet field to tell having none from having an unlocked
  // one.
  return {
      {"backup", {{"confirm_indices", indices}, {"confirmed", facts.backup_confirmed}}},
      {"block_number", facts.block_number},
      {"bridge_pages", std::move(pages)},
      {"chain_id", facts.chain_id},
      {"hosting_enabled", facts.hosting_enabled},
      {"hosting_paused", facts.hosting_paused ? json(*facts.hosting_paused) : json(nullptr)},
      {"last_proof", facts.last_proof},
      {"locks", {{"root_key", facts.root_key_locked}, {"wallet", facts.wallet && !facts.wallet->unlocked}}},
      {"missed_check_at", facts.missed_check_at ? json(*facts.missed_check_at) : json(nullptr)},
      {"network_name", network_name(facts.chain_id)},
      {"next_check", next},
      {"offer_auto_match", facts.offer_auto_match ? json(*facts.offer_auto_match) : json(nullptr)},
      {"onboarded", facts.onboarded},
      {"online", facts.online},
      {"peers", facts.peers},
      {"platform", kPlatform},
      {"relay",
       {{"configured", facts.relay_configured}, {"reachable", facts.relay_reachable}, {"servers", facts.relay_servers}}},
      {"report_unsent_reason", facts.report_unsent_reason ? json(*facts.report_unsent_reason) : json(nullptr)},
      {"reports_awaiting_approval", facts.reports_awaiting_approval},
      {"reports_unsent", facts.reports_unsent},
      {"version", kVersion},
      {"wallet", wallet},
      {"wsl", {{"installed", facts.wsl_installed}, {"required", kWslRequired}}},
  };
}

}  // namespace vortan::api::views
