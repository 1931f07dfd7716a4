#include <algorithm>
#include <map>
#include <set>

#include "base/sentences.hpp"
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

const ProofRecord* find_record(const std::vector<ProofRecord>& records, const std::string& owner,
                               std::uint64_t period, std::uint64_t step) {
  const auto found = std::find_if(records.begin(), records.end(), [&](const ProofRecord& r) {
    return r.owner == owner && r.period == period && r.step == step;
  });
  return found == records.end() ? nullptr : &*found;
}

// The market ends a slot at its second miss, a proof or a retrieval check, whichever it was when
// the market said so; a proof that was made but failed says how, from this node's own record. The
// alert names the contract (order and slot) and that cause rather than saying only that a proof
// was missed: a provider may hold several contracts of one owner, and a slot ended by an
// unanswered retrieval check was never short of a proof.
std::string terminated_message(const storage::StoredShard& shard, const std::optional<Termination>& termination,
                               const std::vector<ProofRecord>& records) {
  const std::string contract = "Order " + std::to_string(shard.order_id) + " slot " + std::to_string(shard.slot);
  if (!termination) {
    return contract +
           " was terminated after a second miss (a proof or a retrieval check); its collateral went to the data owner.";
  }
  if (termination->cause == MissCause::Proof && termination->period) {
    const auto* record = find_record(records, shard.owner, *termination->period, std::max<std::uint64_t>(shard.step, 1));
    if (record != nullptr && record->state == ProofState::Failed) {
      return contract + " was terminated at its second miss: the storage proof of that check failed. " +
             record->error.value_or(std::string(kProofFailedMessage)) + " Its collateral went to the data owner.";
    }
  }
  const std::string miss = termination->cause == MissCause::Retrieval ? "a retrieval check went unanswered"
                                                                       : "a storage proof was not submitted in time";
  return contract + " was terminated: " + miss + ", its second miss. Its collateral went to the data owner.";
}

// The folder's problem with the contracts whose shards it holds, and what brings it back.
std::string folder_message(const std::string& problem, const std::vector<storage::StoredShard>& held) {
  const std::string back = " " + std::string(sentence::kFolderComesBack);
  if (held.empty()) return problem + " " + std::string(sentence::kFolderHoldsNoContract) + back;
  std::string names;
  for (const auto& shard : held) {
    if (!names.empty()) names += ", ";
    names += "order " + std::to_string(shard.order_id) + " slot " + std::to_string(shard.slot);
  }
  return problem + " " + sentence::fill(sentence::kFolderContractsAtRisk, {names}) + back;
}

// The contracts of one missed check, named in the order given.
std::string contract_names(const std::vector<const ChainMiss*>& misses) {
  std::string names;
  for (const auto* miss : misses) {
    if (!names.empty()) names += ", ";
    names += "order " + std::to_string(miss->order_id) + " slot " + std::to_string(miss->slot);
  }
  return names;
}

// What a first miss cost and what a second would: the market pays the data owner 30% of the
// slot's collateral at the first miss and all that is left at the second, which ends the contract.
std::string_view first_miss_cost(std::size_t contracts) {
  return contracts == 1 ? sentence::kFirstMissCostOne : sentence::kFirstMissCostEach;
}

// A first miss the market counted. `failed_proof` is the error of this node's own proof of the
// check when one was made and failed (the market refused it, or it was never sent): the alert
// then says so rather than only the error, which names no contract and not that a miss was
// counted.
std::string missed_message(std::uint64_t period, const std::vector<const ChainMiss*>& misses,
                           const std::optional<std::string>& failed_proof) {
  const std::string at = std::to_string(period);
  const std::string names = contract_names(misses);
  const std::string cost(first_miss_cost(misses.size()));
  if (failed_proof) {
    return sentence::fill(sentence::kMissCountedProofFailed, {at, names}) + " " + *failed_proof + " " + cost;
  }
  return sentence::fill(sentence::kMissCountedNoProof, {at, names}) + " " + cost + " " +
         std::string(sentence::kKeepUnlockedToProve);
}
constexpr std::string_view kLateRiskMessage =
    "The proof for this check is not ready yet and the submission window closes soon.";

bool recent_failure(const ProofRecord& record, std::optional<std::uint64_t> current) {
  if (!current) return true;
  const std::uint64_t behind = *current > record.period ? *current - record.period : 0;
  return behind < core::saturating_mul(kAlertLookBackChecks, std::max<std::uint64_t>(record.step, 1));
}

// A later proof of the same owner's checks (same step) that the market accepted: the shard files
// were read again as stored, so what the failure said of them no longer holds. Kept for its ten
// checks regardless, the failure would stay under the notice after the folder came back and the
// next proof went through.
bool accepted_since(const std::vector<ProofRecord>& records, const ProofRecord& failed) {
  return std::any_of(records.begin(), records.end(), [&](const ProofRecord& r) {
    return r.state == ProofState::Accepted && r.owner == failed.owner && r.step == failed.step &&
           r.period > failed.period;
  });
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

Alert slashed_alert(const storage::StoredShard& shard, const TerminationCauses& causes,
                    const std::vector<ProofRecord>& records) {
  Alert alert;
  alert.kind = AlertKind::Slashed;
  alert.owner = shard.owner;
  alert.step = shard.step;
  alert.order_id = shard.order_id;
  alert.slot = shard.slot;
  const auto cause = causes.find({shard.order_id, shard.slot});
  alert.message = terminated_message(shard, cause == causes.end() ? std::nullopt : std::optional(cause->second), records);
  alert.at = shard.updated_at;
  return alert;
}

std::optional<ProofState> state_of(const std::vector<ProofRecord>& records, const DueCheck& check) {
  const auto* record = find_record(records, check.owner, check.period, check.step);
  if (record == nullptr) return std::nullopt;
  return record->state;
}

// The first misses of proofs the market counted that this node has no failed proof of (a wallet
// locked through the check makes none): one alert per owner, period and step, naming its slots.
// Only slots still held count, and only misses as recent as the failed proofs that are reported.
// A miss goes once a later proof of the same checks was accepted: the node proves again, and what
// the alert asked for (the folder back, the wallet unlocked) is done.
void add_chain_misses(std::vector<Alert>& alerts, const std::vector<ChainMiss>& misses,
                      const std::vector<storage::StoredShard>& matched, const std::vector<ProofRecord>& records,
                      std::optional<std::uint64_t> current) {
  std::map<DueCheck, std::vector<const ChainMiss*>> checks;
  std::map<DueCheck, std::uint64_t> times;
  for (const auto& miss : misses) {
    if (miss.cause != MissCause::Proof) continue;
    const auto shard = std::find_if(matched.begin(), matched.end(), [&](const storage::StoredShard& s) {
      return s.order_id == miss.order_id && s.slot == miss.slot;
    });
    if (shard == matched.end()) continue;
    const std::uint64_t step = std::max<std::uint64_t>(shard->step, 1);
    ProofRecord probe;
    probe.period = miss.period;
    probe.step = step;
    if (!recent_failure(probe, current)) continue;
    probe.owner = shard->owner;
    if (accepted_since(records, probe)) continue;
    const DueCheck key{shard->owner, miss.period, step};
    checks[key].push_back(&miss);
    times[key] = std::max(times[key], miss.at);
  }
  for (auto& [check, listed] : checks) {
    std::sort(listed.begin(), listed.end(), [](const ChainMiss* a, const ChainMiss* b) {
      return std::pair(a->order_id, a->slot) < std::pair(b->order_id, b->slot);
    });
    // A proof of the check that failed here already has its alert, under the same id: it is told
    // in full there, keeping the time the proof failed.
    const auto* record = find_record(records, check.owner, check.period, check.step);
    if (record != nullptr && record->state == ProofState::Failed) {
      const auto own = std::find_if(alerts.begin(), alerts.end(), [&](const Alert& a) {
        return a.kind == AlertKind::ProofMissed && a.owner == check.owner && a.period == check.period &&
               a.step == check.step;
      });
      if (own != alerts.end()) {
        own->order_id = listed.front()->order_id;
        own->message = missed_message(check.period, listed, own->message);
      }
      continue;
    }
    Alert alert;
    alert.kind = AlertKind::ProofMissed;
    alert.owner = check.owner;
    alert.period = check.period;
    alert.step = check.step;
    alert.order_id = listed.front()->order_id;
    alert.message = missed_message(check.period, listed, std::nullopt);
    alert.at = times[check];
    alerts.push_back(std::move(alert));
  }
}

}  // namespace

// GCC 12 reports this coroutine frame's own allocation as mismatched (a false positive, depending
// on what else is compiled in the same unit).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<std::vector<Alert>> ProofService::alerts(TerminationCauses causes, std::vector<ChainMiss> first_misses) {
  const auto current = co_await current_period();
  const std::uint64_t since = current && *current >= kAlertLookBackPeriods ? *current - kAlertLookBackPeriods : 0;
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto reading = pool_.run([](db::Connection& c, std::uint64_t from) { return repo::list_since(c, from); }, since);
  const auto records = co_await std::move(reading);

  std::vector<Alert> alerts;
  for (const auto& record : records) {
    if (record.state == ProofState::Failed && recent_failure(record, current) && !accepted_since(records, record)) {
      alerts.push_back(missed_alert(record));
    }
  }
  const auto released = co_await storage_->list_by_state(storage::ShardState::Released);
  for (const auto& shard : released) {
    if (shard.error && *shard.error == kReleaseTerminated) alerts.push_back(slashed_alert(shard, causes, records));
  }

  const auto matched = co_await storage_->list_by_state(storage::ShardState::Matched);
  add_chain_misses(alerts, first_misses, matched, records, current);
  const auto problem = co_await storage_->check_folder();
  std::optional<std::uint64_t> unusable_since;
  {
    // The alert is dated when the folder was first found unusable, so that it stays the same alert.
    std::lock_guard lock(folder_mutex_);
    if (!problem) folder_unusable_since_.reset();
    if (problem && !folder_unusable_since_) folder_unusable_since_ = clock_->now();
    unusable_since = folder_unusable_since_;
  }
  if (problem) {
    Alert alert;
    alert.kind = AlertKind::StorageFolder;
    alert.message = folder_message(*problem, matched);
    alert.at = unusable_since.value_or(0);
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
#pragma GCC diagnostic pop

}  // namespace vortan::features::proofs
