// The owner's missed-proof watch: every few seconds it takes the owner's matched slots from the
// chain mirror, works out which of their checks are past their deadline, asks the contract whether
// each was proven, and reports each miss once, recording the report as a confirmed outbox row
// under "missed_proof:{provider}:{period}:{step}" so that no later scan, in this run of the node
// or the next, reports it again. A report the owner turned down in the browser wallet, or left
// unanswered there, is kept under the same key as waiting for the owner's approval: the window
// tells it, and the user's own scan asks again, however many checks have closed since. A report
// whose send failed otherwise (no ETH for gas, an endpoint that refused it) is kept under its key
// as still to send, and every scan sends it again however many checks have closed since. A report
// refused because the wallet is locked parks the watch's own scans until the wallet changes.
// One `SlashingWatch` per node, shared by reference counting between the watch task and the
// on-demand scan of the compensation command. Scans run side by side: a check is claimed by one
// scan while that scan works on it, and another scan passes it over, so two scans never report the
// same check at once and no scan waits behind another's chain calls (a report can take minutes to
// be mined).
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "features/chain_sync/service.hpp"
#include "features/slashing_watch/ports.hpp"
#include "store/db/pool.hpp"

namespace vortan::features::slashing_watch {

// A check that may have been missed: the provider text exactly as the mirror holds it, the check's
// base period and the order's step (at least 1). Ordered field by field.
struct MissedCheck {
  std::string provider;
  std::uint64_t period = 0;
  std::uint64_t step = 0;

  friend auto operator<=>(const MissedCheck&, const MissedCheck&) = default;
};

// "missed_proof:{provider}:{period}:{step}".
std::string report_key(const MissedCheck& check);
// The check of a report key; none for a text that is not one.
std::optional<MissedCheck> check_of_key(const std::string& key);

// Who asked for a scan: the watch's own timer, or the user (a claim of compensation). A report the
// user turned down in the browser wallet, or left unanswered there, is sent again only when the
// user asks: every send opens a new approval page.
enum class ScanReason { Watch, User };

// A number that moves on whenever the wallet that signs changes (unlocked, locked, replaced).
using WalletGeneration = std::function<std::uint64_t()>;

// The failure of a send that only the user can change: refused in the browser wallet, or its page
// left unanswered until it timed out.
bool turned_down_in_wallet(const NodeError& error);

struct ScanResult {
  // Reports sent and recorded in this scan.
  std::uint64_t reported = 0;
  // The transaction hash of every report mined in this scan, in the order sent, also of one whose
  // record then failed.
  std::vector<std::string> sent;
  // The first error of an order, a mirror row, a check or a report's send that the scan skipped to
  // go on with the others; none when nothing was skipped and every report due was sent.
  std::optional<NodeError> first_error;
  // Checks this scan passed over because another scan was working on them at that moment: their
  // reports may be on their way, sent by the other.
  std::uint64_t in_other_scan = 0;
};

class SlashingWatch {
 public:
  // Without `wallet_generation` the wallet counts as never changing: a parked watch then waits for
  // the user's scan.
  SlashingWatch(db::Pool pool, std::shared_ptr<const chain_sync::ChainSyncService> mirror,
                std::shared_ptr<const SlashingChain> chain, std::shared_ptr<const runtime::Clock> clock,
                WalletGeneration wallet_generation = {});

  const db::Pool& pool() const { return pool_; }
  const chain_sync::ChainSyncService& mirror() const { return *mirror_; }
  const SlashingChain& chain() const { return *chain_; }
  const runtime::Clock& clock() const { return *clock_; }

  // Takes `check` for the calling scan: Settled when it needs no more work in this run of the node
  // (reported before, an empty dataset, proven), Busy when another scan has it.
  enum class Claimed { Taken, Settled, Busy };
  Claimed claim(const MissedCheck& check);
  // Gives a claimed check back; `settled` adds it to the checks that need no more work.
  void release(const MissedCheck& check, bool settled);

  // The wallet refused to sign because it is locked: the watch's own scans wait until it changes.
  void park();
  // Whether the watch's own scans wait for the wallet to change.
  bool parked();

 private:
  db::Pool pool_;
  std::shared_ptr<const chain_sync::ChainSyncService> mirror_;
  std::shared_ptr<const SlashingChain> chain_;
  std::shared_ptr<const runtime::Clock> clock_;
  WalletGeneration wallet_generation_;
  // Guards settled_, claimed_ and parked_at_; held only to look up, insert or erase, never across
  // a wait.
  std::mutex checks_mutex_;
  std::set<MissedCheck> settled_;  // starts empty; only grows
  std::set<MissedCheck> claimed_;
  std::optional<std::uint64_t> parked_at_;  // the wallet's generation when it refused as locked
};

// One scan. Ends with the error of the wallet address, the timing, the owner's order list or the
// reports waiting for approval; a failing order, a malformed mirror row or a check whose reads or
// record fail is logged and skipped (its first error kept in the result) and the scan goes on. A
// failed report is logged, kept in the result's first error when it is the first, and tried again
// by a later scan, but one turned down in the wallet only by a scan of the user's; every scan takes
// the reports kept as still to send, and the user's also those waiting for approval, as candidates
// besides the slots' newest checks. A report the market refuses as reported already needs no more
// work. A report refused by a locked wallet ends the scan and parks the watch; a watch scan while
// parked does nothing. A check that another scan is working on is passed over and counted.
runtime::Task<ScanResult> scan_once(SlashingWatch& watch, ScanReason reason = ScanReason::Watch);

}  // namespace vortan::features::slashing_watch
