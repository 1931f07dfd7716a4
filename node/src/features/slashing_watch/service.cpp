#include "features/slashing_watch/service.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "base/units.hpp"
#include "chain/abi.hpp"
#include "chain/types.hpp"
#include "features/metamask_bridge/service.hpp"
#include "features/slashing_watch/repo.hpp"

namespace vortan::features::slashing_watch {
namespace {

constexpr logging::Logger kWatchLog("vortan_node::features::slashing_watch");
constexpr std::int64_t kMatchedSlot = 1;
constexpr std::string_view kKeyPrefix = "missed_proof:";

// The record time of a report, capped where SQLite's integers end.
std::int64_t record_time(std::uint64_t now) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(now, max));
}

void keep_first(ScanResult& result, const NodeError& error) {
  if (!result.first_error) result.first_error = error;
}

// The slot's checks whose deadline has passed, when the slot is matched and its row complete.
// NodeError for a row that the mirror should never hold.
std::vector<std::uint64_t> slot_past_due(const chain_sync::ChainSlot& slot, const proofs::ChainTiming& timing,
                                         std::uint64_t now, std::uint64_t step, std::uint64_t checks) {
  if (slot.status != kMatchedSlot || !slot.first_period || !slot.provider) return {};
  if (!chain::Address::parse(*slot.provider)) throw NodeError::invalid_input("Invalid address.");
  if (*slot.first_period < 0) throw NodeError::storage("The mirror row is malformed.");
  const proofs::CheckSchedule schedule{static_cast<std::uint64_t>(*slot.first_period), step, checks};
  return proofs::past_due_checks(schedule, now, timing, timing.window(step));
}

// Adds the past-due checks of the order's matched slots; a malformed slot row is logged and
// skipped. A failed slot listing fails the order.
runtime::Task<void> collect_candidates(const SlashingWatch& watch, const chain_sync::ChainOrder& order,
                                       const proofs::ChainTiming& timing, std::uint64_t now,
                                       std::set<MissedCheck>& candidates, ScanResult& result) {
  const std::uint64_t step = static_cast<std::uint64_t>(std::max<std::int64_t>(order.step, 1));
  const std::uint64_t checks = static_cast<std::uint64_t>(std::max<std::int64_t>(order.checks, 0));
  const auto slots = co_await watch.mirror().list_slots(static_cast<std::uint64_t>(order.order_id));
  for (const auto& slot : slots) {
    std::vector<std::uint64_t> periods;
    try {
      periods = slot_past_due(slot, timing, now, step, checks);
    } catch (const NodeError& error) {
      kWatchLog.debug("canh phạt lỗi", {{"order_id", order.order_id}, {"slot", slot.slot}, {"error", error.display()}});
      keep_first(result, error);
      continue;
    }
    for (const std::uint64_t period : periods) candidates.insert(MissedCheck{*slot.provider, period, step});
  }
}

// Open: tried again by a later scan. AwaitingApproval: left to the user's scan. Parked: the wallet
// is locked, so no other report of this scan can be sent either.
enum class Settlement { Open, AwaitingApproval, Parked, Settled, Reported };

bool wallet_locked(const NodeError& error) {
  return error.kind() == NodeError::Kind::Coded && error.code() == ErrorCode::Locked;
}

// The market's AlreadyReported refusal: the miss was reported already (by the provider itself, or
// by an earlier send of ours whose answer the endpoint lost), so no send of ours can go through.
bool already_reported(const NodeError& error) {
  const auto* failure = error.chain_failure();
  if (failure == nullptr || failure->reason != ChainFailure::Reason::Reverted || failure->revert_data.size() < 4) {
    return false;
  }
  const auto selector = chain::abi::selector("AlreadyReported()");
  return std::equal(selector.begin(), selector.end(), failure->revert_data.begin());
}

// A check claimed for one scan, given back when the scan is done with it, whatever happened.
class Claim {
 public:
  Claim(SlashingWatch& watch, MissedCheck check) : watch_(watch), check_(std::move(check)) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() { watch_.release(check_, settled); }

  bool settled = false;

 private:
  SlashingWatch& watch_;
  MissedCheck check_;
};

runtime::Task<void> forget_unsent(const SlashingWatch& watch, const std::string& key) {
  co_await watch.pool().run([](db::Connection& c, const std::string& k) { repo::forget_unsent(c, k); }, key);
}

// The check needs no report: a row waiting to be sent goes, as nothing waits any more.
runtime::Task<Settlement> no_report_needed(const SlashingWatch& watch, const std::string& key, bool kept) {
  if (kept) co_await forget_unsent(watch, key);
  co_return Settlement::Settled;
}

// What a failed report leaves: refused as reported already, it needs no more work; turned down in
// the wallet, it waits for the user's approval. Any other failure (no ETH for gas, an endpoint that
// refused or lost the send, a locked wallet) keeps it as a report still to send, with its reason,
// which every later scan takes again: left unrecorded, it would be lost for good once ten more
// checks of its slot had closed, with the collateral share it pays.
runtime::Task<Settlement> after_failed_report(const SlashingWatch& watch, const std::string& key, bool kept,
                                              const NodeError& failure) {
  if (already_reported(failure)) co_return co_await no_report_needed(watch, key, kept);
  const std::int64_t at = record_time(watch.clock().now());
  const bool turned_down = turned_down_in_wallet(failure);
  co_await watch.pool().run(
      [](db::Connection& c, const std::string& k, const std::string& answer, std::int64_t t, bool approval) {
        if (approval) {
          repo::record_awaiting_approval(c, k, answer, t);
        } else {
          repo::record_unsent(c, k, answer, t);
        }
      },
      key, failure.display(), at, turned_down);
  if (wallet_locked(failure)) co_return Settlement::Parked;
  co_return turned_down ? Settlement::AwaitingApproval : Settlement::Open;
}

// Settles one candidate: settled when its report is recorded, its dataset empty or it was proven;
// otherwise reported (its hash added to the result's `sent` once mined) and recorded. A report
// waiting for the user's approval is left alone unless the user asked for the scan. A failed send
// is kept as the result's first error when it is the first.
runtime::Task<Settlement> settle_candidate(const SlashingWatch& watch, const std::string& owner,
                                           const MissedCheck& check, ScanReason reason, ScanResult& result) {
  const std::string key = report_key(check);
  const auto state =
      co_await watch.pool().run([](db::Connection& c, const std::string& k) { return repo::report_state(c, k); }, key);
  if (state == repo::ReportState::Confirmed) co_return Settlement::Settled;
  const bool kept = state.has_value();
  if (state == repo::ReportState::AwaitingApproval && reason != ScanReason::User) {
    co_return Settlement::AwaitingApproval;
  }
  const SlashingChain& chain = watch.chain();
  // An empty dataset: the provider had nothing of this owner to prove at that check.
  if (co_await chain.dataset_slots(owner, check.provider, check.period, check.step) == 0) {
    co_return co_await no_report_needed(watch, key, kept);
  }
  if (co_await chain.proven(owner, check.provider, check.period, check.step)) {
    co_return co_await no_report_needed(watch, key, kept);
  }

  std::string tx;
  std::optional<NodeError> failure;
  try {
    tx = co_await chain.report_missed_proof(owner, check.provider, check.period, check.step);
  } catch (const NodeError& error) {
    failure = error;
  }
  if (failure) {
    kWatchLog.info("chưa kích hoạt được phạt", {{"provider", check.provider},
                                                {"period", check.period},
                                                {"step", check.step},
                                                {"error", failure->display()}});
    const Settlement settlement = co_await after_failed_report(watch, key, kept, *failure);
    if (settlement != Settlement::Settled) keep_first(result, *failure);
    co_return settlement;
  }
  result.sent.push_back(tx);
  const std::int64_t at = record_time(watch.clock().now());
  // An upsert where a first report was a plain insert that ignores a row already there: the row
  // may be this check's report waiting for approval, which the mined report must replace.
  co_await watch.pool().run(
      [](db::Connection& c, const std::string& k, const std::string& hash, std::int64_t t) {
        repo::record_reported(c, k, hash, t);
      },
      key, tx, at);
  kWatchLog.info("đã kích hoạt phạt provider trượt bằng chứng",
                 {{"provider", check.provider}, {"period", check.period}, {"step", check.step}});
  // Not settled here: the confirmed row settles it in the next scan.
  co_return Settlement::Reported;
}

// The reports kept because their send failed, as candidates besides the slots' newest checks, which
// alone would lose one once ten more checks of its slot have closed, and its penalty with it: those
// still to send in every scan, those waiting for the user's approval in the user's own.
runtime::Task<void> add_kept_reports(const SlashingWatch& watch, ScanReason reason,
                                     std::set<MissedCheck>& candidates) {
  const auto keys = co_await watch.pool().run(
      [](db::Connection& c, bool with_approval) {
        auto kept = repo::unsent(c);
        if (with_approval) {
          auto awaiting = repo::awaiting_approval(c);
          kept.insert(kept.end(), awaiting.begin(), awaiting.end());
        }
        return kept;
      },
      reason == ScanReason::User);
  for (const auto& key : keys) {
    if (auto check = check_of_key(key)) candidates.insert(std::move(*check));
  }
}

}  // namespace

std::string report_key(const MissedCheck& check) {
  return std::string(kKeyPrefix) + check.provider + ":" + std::to_string(check.period) + ":" +
         std::to_string(check.step);
}

std::optional<MissedCheck> check_of_key(const std::string& key) {
  if (!key.starts_with(kKeyPrefix)) return std::nullopt;
  const auto step_colon = key.rfind(':');
  if (step_colon == std::string::npos || step_colon < kKeyPrefix.size()) return std::nullopt;
  const auto period_colon = key.rfind(':', step_colon - 1);
  if (period_colon == std::string::npos || period_colon < kKeyPrefix.size()) return std::nullopt;
  const auto period = units::parse_u64(std::string_view(key).substr(period_colon + 1, step_colon - period_colon - 1));
  const auto step = units::parse_u64(std::string_view(key).substr(step_colon + 1));
  if (!period || !step || *step == 0) return std::nullopt;
  return MissedCheck{key.substr(kKeyPrefix.size(), period_colon - kKeyPrefix.size()), *period, *step};
}

SlashingWatch::SlashingWatch(db::Pool pool, std::shared_ptr<const chain_sync::ChainSyncService> mirror,
                             std::shared_ptr<const SlashingChain> chain, std::shared_ptr<const runtime::Clock> clock,
                             WalletGeneration wallet_generation)
    : pool_(std::move(pool)),
      mirror_(std::move(mirror)),
      chain_(std::move(chain)),
      clock_(std::move(clock)),
      wallet_generation_(std::move(wallet_generation)) {}

bool turned_down_in_wallet(const NodeError& error) {
  if (error.kind() != NodeError::Kind::Coded) return false;
  return error.code() == ErrorCode::Unauthorized ||
         (error.code() == ErrorCode::NotReady && error.text() == metamask_bridge::kBrowserTimeoutText);
}

SlashingWatch::Claimed SlashingWatch::claim(const MissedCheck& check) {
  std::lock_guard lock(checks_mutex_);
  if (settled_.contains(check)) return Claimed::Settled;
  return claimed_.insert(check).second ? Claimed::Taken : Claimed::Busy;
}

void SlashingWatch::release(const MissedCheck& check, bool settled) {
  std::lock_guard lock(checks_mutex_);
  claimed_.erase(check);
  if (settled) settled_.insert(check);
}

void SlashingWatch::park() {
  const std::uint64_t generation = wallet_generation_ ? wallet_generation_() : 0;
  std::lock_guard lock(checks_mutex_);
  parked_at_ = generation;
}

bool SlashingWatch::parked() {
  const std::uint64_t generation = wallet_generation_ ? wallet_generation_() : 0;
  std::lock_guard lock(checks_mutex_);
  if (parked_at_ && *parked_at_ != generation) parked_at_.reset();
  return parked_at_.has_value();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<ScanResult> scan_once(SlashingWatch& watch, ScanReason reason) {
  // A locked wallet cannot send a report: reading the chain for every candidate, and logging a
  // failed report for each, every few seconds until the unlock would change nothing.
  if (reason == ScanReason::Watch && watch.parked()) co_return ScanResult{};
  const std::string owner = watch.chain().signer_address();
  const proofs::ChainTiming timing = co_await watch.chain().timing();
  const std::uint64_t now = watch.clock().now();
  ScanResult result;

  std::set<MissedCheck> candidates;
  const auto orders = co_await watch.mirror().list_orders_by_owner(owner);
  // One order or one check that fails is skipped, its error kept, and the pass goes on: ending the
  // pass there would leave every later order's missed proofs unreported, and unpaid, for as long as
  // that one keeps failing.
  for (const auto& order : orders) {
    std::optional<NodeError> failure;
    try {
      co_await collect_candidates(watch, order, timing, now, candidates, result);
    } catch (const NodeError& error) {
      failure = error;
    }
    if (failure) {
      kWatchLog.debug("canh phạt lỗi", {{"order_id", order.order_id}, {"error", failure->display()}});
      keep_first(result, *failure);
    }
  }

  co_await add_kept_reports(watch, reason, candidates);

  for (const auto& check : candidates) {
    const auto taken = watch.claim(check);
    if (taken == SlashingWatch::Claimed::Busy) ++result.in_other_scan;
    if (taken != SlashingWatch::Claimed::Taken) continue;
    Claim claimed(watch, check);
    std::optional<NodeError> failure;
    try {
      const Settlement settlement = co_await settle_candidate(watch, owner, check, reason, result);
      claimed.settled = settlement == Settlement::Settled;
      if (settlement == Settlement::Reported) ++result.reported;
      if (settlement == Settlement::Parked) {
        watch.park();
        break;
      }
    } catch (const NodeError& error) {
      failure = error;
    }
    if (failure) {
      kWatchLog.debug("canh phạt lỗi", {{"provider", check.provider},
                                        {"period", check.period},
                                        {"step", check.step},
                                        {"error", failure->display()}});
      keep_first(result, *failure);
    }
  }
  co_return result;
}

#pragma GCC diagnostic pop

}  // namespace vortan::features::slashing_watch
