#include "features/slashing_watch/service.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "base/runtime/waits.hpp"
#include "chain/types.hpp"
#include "features/metamask_bridge/service.hpp"
#include "store/outbox/outbox.hpp"

namespace vortan::features::slashing_watch {
namespace {

constexpr logging::Logger kWatchLog("vortan_node::features::slashing_watch");
constexpr std::int64_t kMatchedSlot = 1;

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

enum class Settlement { Open, Declined, Settled, Reported };

// A check claimed for one scan, given back when the scan is done with it, whatever happened.
class Claim {
 public:
  Claim(SlashingWatch& watch, MissedCheck check) : watch_(watch), check_(std::move(check)) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() { watch_.release(check_, settled, declined); }

  bool settled = false;
  bool declined = false;

 private:
  SlashingWatch& watch_;
  MissedCheck check_;
};

// Settles one candidate: settled when its report is recorded, its dataset empty or it was proven;
// otherwise reported (its hash added to `sent` once mined) and recorded. A failed report leaves it
// open for a later scan.
runtime::Task<Settlement> settle_candidate(const SlashingWatch& watch, const std::string& owner,
                                           const MissedCheck& check, std::vector<std::string>& sent) {
  const std::string key = report_key(check);
  const bool recorded = co_await watch.pool().run(
      [](db::Connection& c, const std::string& k) { return outbox::count_confirmed(c, k); }, key);
  if (recorded) co_return Settlement::Settled;
  const SlashingChain& chain = watch.chain();
  // An empty dataset: the provider had nothing of this owner to prove at that check.
  if (co_await chain.dataset_slots(owner, check.provider, check.period, check.step) == 0) {
    co_return Settlement::Settled;
  }
  if (co_await chain.proven(owner, check.provider, check.period, check.step)) co_return Settlement::Settled;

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
    co_return turned_down_in_wallet(*failure) ? Settlement::Declined : Settlement::Open;
  }
  sent.push_back(tx);
  const std::int64_t at = record_time(watch.clock().now());
  co_await watch.pool().run(
      [](db::Connection& c, const std::string& k, const std::string& hash, std::int64_t t) {
        c.execute(
            "INSERT OR IGNORE INTO outbox (business_key, kind, payload, state, tx_hash, created_at, updated_at) "
            "VALUES (?, 'report_missed_proof', '', 'confirmed', ?, ?, ?)",
            k, hash, t, t);
      },
      key, tx, at);
  kWatchLog.info("đã kích hoạt phạt provider trượt bằng chứng",
                 {{"provider", check.provider}, {"period", check.period}, {"step", check.step}});
  // Not settled here: the confirmed row settles it in the next scan.
  co_return Settlement::Reported;
}

}  // namespace

std::string report_key(const MissedCheck& check) {
  return "missed_proof:" + check.provider + ":" + std::to_string(check.period) + ":" + std::to_string(check.step);
}

SlashingWatch::SlashingWatch(db::Pool pool, std::shared_ptr<const chain_sync::ChainSyncService> mirror,
                             std::shared_ptr<const SlashingChain> chain, std::shared_ptr<const runtime::Clock> clock)
    : pool_(std::move(pool)), mirror_(std::move(mirror)), chain_(std::move(chain)), clock_(std::move(clock)) {}

bool turned_down_in_wallet(const NodeError& error) {
  if (error.kind() != NodeError::Kind::Coded) return false;
  return error.code() == ErrorCode::Unauthorized ||
         (error.code() == ErrorCode::NotReady && error.text() == metamask_bridge::kBrowserTimeoutText);
}

bool SlashingWatch::claim(const MissedCheck& check, ScanReason reason) {
  std::lock_guard lock(checks_mutex_);
  if (settled_.contains(check)) return false;
  if (declined_.contains(check) && reason != ScanReason::User) return false;
  return claimed_.insert(check).second;
}

void SlashingWatch::release(const MissedCheck& check, bool settled, bool declined) {
  std::lock_guard lock(checks_mutex_);
  claimed_.erase(check);
  if (settled) settled_.insert(check);
  if (declined) {
    declined_.insert(check);
  } else {
    declined_.erase(check);
  }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<ScanResult> scan_once(SlashingWatch& watch, ScanReason reason) {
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

  for (const auto& check : candidates) {
    if (!watch.claim(check, reason)) continue;
    Claim claimed(watch, check);
    std::optional<NodeError> failure;
    try {
      const Settlement settlement = co_await settle_candidate(watch, owner, check, result.sent);
      claimed.settled = settlement == Settlement::Settled;
      claimed.declined = settlement == Settlement::Declined;
      if (settlement == Settlement::Reported) ++result.reported;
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

runtime::Task<void> run(std::shared_ptr<SlashingWatch> watch, runtime::Duration interval,
                        runtime::CancelToken cancel) {
  while (true) {
    std::optional<NodeError> failure;
    try {
      co_await scan_once(*watch);
    } catch (const NodeError& error) {
      failure = error;
    }
    if (failure) kWatchLog.debug("canh phạt lỗi", {{"error", failure->display()}});
    if (co_await runtime::sleep_or_cancelled(watch->clock(), cancel, interval) == runtime::SleepOutcome::Cancelled) {
      co_return;
    }
  }
}
#pragma GCC diagnostic pop

}  // namespace vortan::features::slashing_watch
