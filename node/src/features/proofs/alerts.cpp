#include <algorithm>
#include <set>

#include "features/proofs/repo.hpp"
#include "features/proofs/service.hpp"
#include "vortan/core/arithmetic.hpp"

namespace vortan::features::proofs {
namespace {

// Failed proofs are looked back on for this many periods (30 days of 5-minute periods)…
constexpr std::uint64_t kAlertLookBackPeriods = 8640;
// …and for at most this many checks of their own step.
constexpr std::uint64_t kAlertLookBackChecks = 10;

constexpr std::string_view kProofFailedMessage = "The periodic proof failed.";
// The market ends a slot at its second miss, a proof or a retrieval check, whichever it was when
// the market said so.
std::string terminated_message(std::uint64_t order_id, std::uint32_t slot, std::optional<MissCause> cause) {
  const std::string contract = "Order " + std::to_string(order_id) + " slot " + std::to_string(slot);
  if (!cause) {
    return contract +
           " was terminated after a second miss (a proof or a retrieval check); its collateral went to the data owner.";
  }
  const std::string miss = *cause == MissCause::Retrieval ? "a retrieval check went unanswered"
                                                          : "a storage proof was not submitted in time";
  return contract + " was terminated: " + miss + ", its second miss. Its collateral went to the data owner.";
}

// The folder's problem with the contracts whose shards it holds.
std::string folder_message(const std::string& problem, const std::vector<storage::StoredShard>& held) {
  if (held.empty()) return problem + " No contract is at risk; no new shard is taken in.";
  std::string names;
  for (const auto& shard : held) {
    if (!names.empty()) names += ", ";
    names += "order " + std::to_string(shard.order_id) + " slot " + std::to_string(shard.slot);
  }
  return problem + " No new shard is taken in. At risk: " + names + ".";
}
constexpr std::string_view kLateRiskMessage =
    "The proof for this check is not ready yet and the submission window closes soon.";

bool recent_failure(const ProofRecord& record, std::optional<std::uint64_t> current) {
  if (!current) return true;
  const std::uint64_t behind = *current > record.period ? *current - record.period : 0;
  return behind < core::saturating_mul(kAlertLookBackChecks, std::max<std::uint64_t>(record.step, 1));
}

Alert missed_alert(const ProofRecord& record) {
  Alert alert;
  alert.kind = AlertKind::ProofMissed;
  alert.owner = record.owner;
  alert.period = record.period;
  alert.step = record.step;
  alert.message = record.error ? *record.error : std::string(kProofFailedMessage);
  alert.at = record.updated_at;
  return alert;
}

Alert slashed_alert(const storage::StoredShard& shard, const TerminationCauses& causes) {
  Alert alert;
  alert.kind = AlertKind::Slashed;
  alert.owner = shard.owner;
  alert.step = shard.step;
  alert.order_id = shard.order_id;
  const auto cause = causes.find({shard.order_id, shard.slot});
  alert.message = terminated_message(shard.order_id, shard.slot,
                                     cause == causes.end() ? std::nullopt : std::optional(cause->second));
  alert.at = shard.updated_at;
  return alert;
}

std::optional<ProofState> state_of(const std::vector<ProofRecord>& records, const DueCheck& check) {
  const auto found = std::find_if(records.begin(), records.end(), [&](const ProofRecord& r) {
    return r.owner == check.owner && r.period == check.period && r.step == check.step;
  });
  if (found == records.end()) return std::nullopt;
  return found->state;
}

}  // namespace

runtime::Task<std::vector<Alert>> ProofService::alerts(TerminationCauses causes) {
  const auto current = co_await current_period();
  const std::uint64_t since = current && *current >= kAlertLookBackPeriods ? *current - kAlertLookBackPeriods : 0;
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto reading = pool_.run([](db::Connection& c, std::uint64_t from) { return repo::list_since(c, from); }, since);
  const auto records = co_await std::move(reading);

  std::vector<Alert> alerts;
  for (const auto& record : records) {
    if (record.state == ProofState::Failed && recent_failure(record, current)) alerts.push_back(missed_alert(record));
  }
  const auto released = co_await storage_->list_by_state(storage::ShardState::Released);
  for (const auto& shard : released) {
    if (shard.error && *shard.error == kReleaseTerminated) alerts.push_back(slashed_alert(shard, causes));
  }

  const auto matched = co_await storage_->list_by_state(storage::ShardState::Matched);
  if (auto problem = co_await storage_->check_folder()) {
    Alert alert;
    alert.kind = AlertKind::StorageFolder;
    alert.message = folder_message(*problem, matched);
    alert.at = clock_->now();
    alerts.push_back(std::move(alert));
  }

  std::optional<ChainTiming> known;
  try {
    known = co_await timing();
  } catch (const NodeError&) {
    co_return alerts;  // no timing: no late checks, the others stand
  }
  const auto period_now = known->period_at(clock_->now());
  if (!period_now) co_return alerts;
  const std::uint64_t now = clock_->now();
  std::set<DueCheck> due;
  for (const auto& shard : matched) {
    if (!shard.first_period) continue;
    const CheckSchedule schedule{*shard.first_period, shard.step, shard.checks};
    if (const auto period = check_window_open(*known, schedule, *period_now, now)) {
      due.insert(DueCheck{shard.owner, *period, shard.step});
    }
  }
  for (const auto& check : due) {
    if (!known->late_risk(check.period, check.step, now, state_of(records, check))) continue;
    Alert alert;
    alert.kind = AlertKind::ProofLateRisk;
    alert.owner = check.owner;
    alert.period = check.period;
    alert.step = check.step;
    alert.message = std::string(kLateRiskMessage);
    alert.at = core::saturating_add(known->opens(check.period), known->window(check.step) / 2);
    alert.deadline = known->deadline(check.period, check.step);
    alerts.push_back(std::move(alert));
  }
  co_return alerts;
}

}  // namespace vortan::features::proofs
