// The owner's retrieval checks. A check asks the provider of a matched slot directly for a short
// run of random leaves with their multiproof and verifies it against the slot's on-chain root; only
// when the provider does not answer correctly after two or three attempts is a challenge opened on
// the market, recorded as an owner row of `retrieval_challenges` ('open'). A sweep settles the rows
// whose deadline has passed: 'answered' or 'missed', reporting the miss first when the contract
// still shows the challenge open. RetrievalChallengeService keeps its state in the table, beside
// the challenges a sweep is settling now, and may be used from several tasks at once: sweeps that
// run side by side (the compensation command's and the background one) never report one miss
// twice, since a row is claimed by one sweep while it settles it and the others pass it over.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "features/download/ports.hpp"
#include "features/retrieval_challenge/ports.hpp"
#include "features/retrieval_challenge/repo.hpp"
#include "store/db/pool.hpp"

namespace vortan::features::chain_sync {
class ChainSyncService;
}

namespace vortan::features::retrieval_challenge {

// "answered_offchain", "opened" (with the challenge's id) or "cooldown".
struct ChallengeOutcome {
  std::string outcome;
  std::optional<std::uint64_t> challenge_id;
  std::uint64_t leaf_start = 0;
  std::uint32_t leaf_count = 0;

  friend bool operator==(const ChallengeOutcome&, const ChallengeOutcome&) = default;
};

struct LeafRun {
  std::uint64_t start = 0;
  std::uint32_t count = 0;

  friend bool operator==(const LeafRun&, const LeafRun&) = default;
};

// min(leaf_count, 4) leaves (1 when there is none) from random mod (leaf_count − count + 1).
LeafRun choose_leaf_run(std::uint64_t leaf_count, std::uint64_t random);

struct AttemptPlan {
  std::uint32_t attempts = 0;
  std::chrono::seconds delay{0};

  friend bool operator==(const AttemptPlan&, const AttemptPlan&) = default;
};

// Below 3,600 s between checks (period × step, saturating): 2 attempts 10 s apart, else 3 attempts
// 30 s apart.
AttemptPlan attempt_plan(std::uint64_t period_len, std::uint64_t step);

// Whether the reply holds exactly the run's leaves and a multiproof of them to the root.
bool check_segment(const core::Digest& root, std::uint64_t leaf_count, const LeafRun& run, const SegmentReply& reply);

class RetrievalChallengeService {
 public:
  RetrievalChallengeService(db::Pool pool, std::shared_ptr<chain_sync::ChainSyncService> mirror,
                            std::shared_ptr<const RetrievalChain> chain, std::shared_ptr<const RetrievalPeer> peer,
                            std::shared_ptr<const download::ReadPermits> permits,
                            std::shared_ptr<const runtime::Clock> clock);

  // Checks the slot's provider, opening a challenge on chain when the direct attempts fail.
  // Throws NodeError: NotFound "This slot is not matched.", the hex reader's errors for the root,
  // Db, Chain (the period length), and the chain port's errors for the opening other than a
  // cooldown refusal (which ends as "cooldown").
  runtime::Task<ChallengeOutcome> open_challenge(std::uint64_t order_id, std::uint32_t slot) const;

  // Settles the open owner rows whose deadline lies before now; the number of miss reports sent.
  // A row that another sweep is settling is passed over. Throws the first error of a row (that row
  // and those after it stay 'open').
  runtime::Task<std::uint64_t> sweep_expired() const;
  // The same, adding the hash of each miss report to `sent` as soon as it is mined, so that the
  // reports of a sweep that fails later are still known. Requires: `sent` outlives the task.
  runtime::Task<std::uint64_t> sweep_expired(std::vector<std::string>& sent) const;

  runtime::Task<std::vector<repo::OwnerChallenge>> list_challenges() const;

  // The clock's time, at most 2^63 − 1.
  std::uint64_t now() const;
  const runtime::Clock& clock() const { return *clock_; }

 private:
  class Claim;
  // Takes the challenge for the calling sweep: false while another sweep has it.
  bool claim(std::int64_t challenge_id) const;
  void release(std::int64_t challenge_id) const;

  db::Pool pool_;
  std::shared_ptr<chain_sync::ChainSyncService> mirror_;
  std::shared_ptr<const RetrievalChain> chain_;
  std::shared_ptr<const RetrievalPeer> peer_;
  std::shared_ptr<const download::ReadPermits> permits_;
  std::shared_ptr<const runtime::Clock> clock_;
  // Guards claimed_; held only to look up, insert or erase, never across a wait.
  mutable std::mutex claims_mutex_;
  mutable std::set<std::int64_t> claimed_;  // the challenges a sweep is settling now
};

}  // namespace vortan::features::retrieval_challenge
