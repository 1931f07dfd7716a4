/*
 * Tests whether a provider can still hand out a slot's leaves, and takes the matter to the market
 * when it cannot. open_challenge draws one random run, asks the provider directly and verifies the
 * reply; after the last failed attempt it sends the transaction and stores an 'open' row.
 * sweep_expired later picks up such rows once their deadline has passed and settles them by the
 * contract's status. Sweeps share the set claimed_, which Claim fills and empties so that two of
 * them never work on one row together.
 */
#include "features/retrieval_challenge/service.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <limits>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "base/hex.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "chain/abi.hpp"
#include "features/chain_sync/service.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace vortan::features::retrieval_challenge {
namespace {

constexpr logging::Logger kServiceLog("vortan_node::features::retrieval_challenge::service");
constexpr std::uint32_t kLeavesPerCheck = 4;
constexpr std::uint64_t kLongInterval = 3'600;

// The run must not be predictable: a provider able to foresee it could prepare just those leaves.
// RAND_bytes reports success with 1 alone, and any other result stops the check.
std::uint64_t strong_random_u64() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    throw NodeError::storage("the random generator failed");
  }
  return value;
}

// The market's RetrievalCooldown refusal, by its name in the text or its selector in the revert.
bool is_cooldown(const NodeError& error) {
  if (text::to_lower(error.display()).find("cooldown") != std::string::npos) return true;
  const auto* failure = error.chain_failure();
  // A selector is four bytes long; shorter revert data would make the comparison below read past
  // its end.
  if (failure == nullptr || failure->revert_data.size() < 4) return false;
  const auto selector = chain::abi::selector("RetrievalCooldown()");
  return std::equal(selector.begin(), selector.end(), failure->revert_data.begin());
}

}  // namespace

LeafRun choose_leaf_run(std::uint64_t leaf_count, std::uint64_t random) {
  // Without this case an empty slot would give a run of no leaves, which check_segment refuses.
  if (leaf_count == 0) return {0, 1};
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(leaf_count, kLeavesPerCheck));
  // With 10 leaves and random 23 the count is 4 and the start 23 mod 7 = 2, so leaves 2 to 5 are
  // asked for. The + 1 lets the run end on the last leaf and keeps the divisor above zero when the
  // run covers them all.
  return {random % (leaf_count - count + 1), count};
}

AttemptPlan attempt_plan(std::uint64_t period_len, std::uint64_t step) {
  // The division finds an overflow before the product could wrap. A period of 600 s with step 4
  // gives 2,400 s and the short plan; with step 6 it gives exactly 3,600 s and the long one.
  const std::uint64_t interval = step != 0 && period_len > std::numeric_limits<std::uint64_t>::max() / step
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : period_len * step;
  if (interval < kLongInterval) return {2, std::chrono::seconds(10)};
  return {3, std::chrono::seconds(30)};
}

bool check_segment(const core::Digest& root, std::uint64_t leaf_count, const LeafRun& run, const SegmentReply& reply) {
  // Four leaves need exactly 128 bytes. The count is widened first so the product cannot wrap, and
  // the copies below rely on this size.
  if (reply.data.size() != std::uint64_t{run.count} * 32) return false;
  // The last index, start + count − 1, must fit in 64 bits. The zero test comes first because
  // count − 1 would wrap.
  if (run.count == 0 || run.start > std::numeric_limits<std::uint64_t>::max() - (run.count - 1)) return false;
  std::vector<std::uint64_t> indices;
  std::vector<core::Digest> leaves(run.count);
  for (std::uint32_t i = 0; i < run.count; ++i) {
    indices.push_back(run.start + i);
    // Leaf i occupies bytes 32·i to 32·i + 31, so leaf 2 of the run starts at byte 64.
    std::copy_n(reply.data.begin() + static_cast<std::ptrdiff_t>(i) * 32, 32, leaves[i].begin());
  }
  return core::merkle::verify_multiproof(root, leaf_count, indices, leaves, reply.proof);
}

RetrievalChallengeService::RetrievalChallengeService(db::Pool pool, std::shared_ptr<chain_sync::ChainSyncService> mirror,
                                                     std::shared_ptr<const RetrievalChain> chain,
                                                     std::shared_ptr<const RetrievalPeer> peer,
                                                     std::shared_ptr<const download::ReadPermits> permits,
                                                     std::shared_ptr<const runtime::Clock> clock)
    : pool_(std::move(pool)), mirror_(std::move(mirror)), chain_(std::move(chain)), peer_(std::move(peer)),
      permits_(std::move(permits)), clock_(std::move(clock)) {}

// The cap lets callers cast the time to a signed 64-bit number without it turning negative.
std::uint64_t RetrievalChallengeService::now() const {
  return std::min<std::uint64_t>(clock_->now(), std::numeric_limits<std::int64_t>::max());
}

runtime::Task<ChallengeOutcome> RetrievalChallengeService::open_challenge(std::uint64_t order_id,
                                                                          std::uint32_t slot) const {
  const auto slots = co_await mirror_->list_slots(order_id);
  const auto row = std::find_if(slots.begin(), slots.end(),
                                [&](const auto& s) { return s.slot == static_cast<std::int64_t>(slot) && s.status == 1; });
  if (row == slots.end()) throw NodeError::not_found(std::string(sentence::kSlotNotMatched));
  const std::string provider = row->provider.value_or("");
  const core::Digest root = hex::parse_hex32(row->root);
  // A negative count becomes 0; cast directly, −1 would turn into 2^64 − 1.
  const std::uint64_t leaf_count = static_cast<std::uint64_t>(std::max<std::int64_t>(row->leaf_count, 0));
  // Drawn once, ahead of the attempts, so that each attempt and the challenge on chain concern the
  // same leaves.
  const LeafRun run = choose_leaf_run(leaf_count, strong_random_u64());

  std::string endpoint;
  // Without an offer the endpoint stays empty and the check goes on; a request that fails for this
  // reason counts as a failed attempt.
  if (const auto offer = co_await mirror_->get_offer(provider)) endpoint = offer->endpoint;
  std::optional<net::wire::ReadAuth> auth;
  try {
    auth = co_await permits_->read_auth();
  } catch (const NodeError&) {
    // Without a permit the requests go out bare: a provider then serves only a public order.
  }
  const auto order = co_await mirror_->get_order(order_id);
  // A missing order or a step below 2 counts as step 1, a check interval of one period.
  const std::uint64_t step = order && order->step >= 2 ? static_cast<std::uint64_t>(order->step) : 1;
  const AttemptPlan plan = attempt_plan(co_await chain_->period_len(), step);

  for (std::uint32_t attempt = 1; attempt <= plan.attempts; ++attempt) {
    std::optional<SegmentReply> reply;
    try {
      reply = co_await peer_->request(endpoint, order_id, slot, run.start, run.count, auth);
    } catch (const NodeError&) {
      // A failed attempt is what this check looks for; the next attempt or the chain decides.
    }
    // A reply that does not verify is treated like no reply. A correct one ends the check with no
    // transaction and no row.
    if (reply && check_segment(root, leaf_count, run, *reply)) {
      co_return ChallengeOutcome{"answered_offchain", std::nullopt, run.start, run.count};
    }
    // There is no wait after the last attempt: the short plan pauses once for 10 s, the long one
    // twice for 30 s.
    if (attempt < plan.attempts) co_await clock_->sleep(plan.delay);
  }

  std::optional<OpenedChallenge> opened;
  try {
    opened = co_await chain_->open_retrieval(order_id, slot, run.start, run.count);
  } catch (const NodeError& error) {
    // A cooldown refusal leaves `opened` empty and becomes an outcome below; other errors go to
    // the caller.
    if (!is_cooldown(error)) throw;
  }
  if (!opened) co_return ChallengeOutcome{"cooldown", std::nullopt, run.start, run.count};

  // Taken after the transaction is mined, since the attempts before it may have lasted minutes.
  const auto at = static_cast<std::int64_t>(now());
  const repo::OwnerChallenge challenge{repo::stored(opened->challenge_id), repo::stored(order_id), slot,
                                       repo::stored(run.start),         run.count,
                                       repo::stored(opened->deadline),  "open", at};
  co_await pool_.run(repo::insert_open, challenge, at);
  kServiceLog.info("đã mở thách thức truy xuất trên chuỗi", {{"order_id", order_id},
                                                            {"slot", slot},
                                                            {"challenge_id", opened->challenge_id},
                                                            {"provider", provider}});
  // The outcome carries the id as the chain gave it, not the form limited for the table.
  co_return ChallengeOutcome{"opened", opened->challenge_id, run.start, run.count};
}

// A challenge claimed for one sweep, given back when the sweep is done with it, whatever happened.
class RetrievalChallengeService::Claim {
 public:
  Claim(const RetrievalChallengeService& service, std::int64_t challenge_id)
      : service_(service), challenge_id_(challenge_id), held_(service.claim(challenge_id)) {}
  // A copy would release the same id a second time, possibly after another sweep had claimed it.
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() {
    // A claim that was refused must not erase the entry of the sweep that holds it.
    if (held_) service_.release(challenge_id_);
  }
  bool held() const { return held_; }

 private:
  const RetrievalChallengeService& service_;
  std::int64_t challenge_id_;
  bool held_;
};

bool RetrievalChallengeService::claim(std::int64_t challenge_id) const {
  std::lock_guard lock(claims_mutex_);
  // insert tells whether the id was new, so testing and taking are one step under the lock.
  return claimed_.insert(challenge_id).second;
}

void RetrievalChallengeService::release(std::int64_t challenge_id) const {
  std::lock_guard lock(claims_mutex_);
  claimed_.erase(challenge_id);
}

runtime::Task<std::uint64_t> RetrievalChallengeService::sweep_expired() const {
  // Lives in this coroutine's frame and so outlasts the inner task that writes to it.
  std::vector<std::string> sent;
  co_return co_await sweep_expired(sent);
}

runtime::Task<std::uint64_t> RetrievalChallengeService::sweep_expired(std::vector<std::string>& sent) const {
  // One time serves the whole sweep, both as the limit for deadlines and as updated_at of the rows
  // it settles.
  const auto at = static_cast<std::int64_t>(now());
  const auto expired = co_await pool_.run(repo::list_expired, at);
  std::uint64_t reported = 0;
  for (const auto& row : expired) {
    // Settled by the sweep that has it: its report would revert here, its gas lost.
    const Claim claimed(*this, row.challenge_id);
    if (!claimed.held()) continue;
    const std::uint64_t id = static_cast<std::uint64_t>(std::max<std::int64_t>(row.challenge_id, 0));
    // Read after the claim is taken: another sweep may have settled the row since it was listed.
    // The contract then shows 1 or 2 and no second report is sent.
    const std::uint8_t status = (co_await chain_->get_challenge(id)).status;
    std::string state = "missed";
    if (status == 1) {
      state = "answered";
    } else if (status != 2) {
      // Status 0, for example, leads to a report and then 'missed'; status 2 gives 'missed'
      // without a transaction.
      std::string hash = co_await chain_->report_missed_retrieval(id);
      sent.push_back(std::move(hash));
      ++reported;
    }
    // Written last and still under the claim. An error before this point leaves the row 'open' for
    // a later sweep.
    co_await pool_.run(repo::set_state, row.challenge_id, state, at);
  }
  co_return reported;
}

runtime::Task<std::vector<repo::OwnerChallenge>> RetrievalChallengeService::list_challenges() const {
  co_return co_await pool_.run(repo::list_owner);
}

}  // namespace vortan::features::retrieval_challenge
