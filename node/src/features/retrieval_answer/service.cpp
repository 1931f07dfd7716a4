/*
 * Runs the provider's answering in two stages joined by the database. The scan turns block windows
 * into open rows and stores its cursor as it goes; the answering stage then lists those rows and
 * treats each one by the contract's current view, not by the stored copy. A row stays open until
 * its closing state is written, so work cut short by an error is taken up again by a later pass.
 * The settings cursor and the challenge rows are the only progress kept between passes.
 */
#include "features/retrieval_answer/service.hpp"

#include <boost/system/system_error.hpp>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime/run_loop.hpp"
#include "features/retrieval_answer/repo.hpp"
#include "store/db/db.hpp"
#include "store/db/settings.hpp"

namespace vortan::features::retrieval_answer {
namespace {

constexpr logging::Logger kAnswerLog("vortan_node::features::retrieval_answer::service");

// An optional "+" and decimal digits that fit in 64 bits; none for anything else.
std::optional<std::uint64_t> parse_cursor(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit of
    // 5 gives exactly 2^64-1 and is accepted, while 6 lowers the limit to 1844674407370955160 and
    // the text is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The last block of a window, both ends included: cursor 100 gives 10099, or 5000 when the head is
// 5000. The first comparison keeps the addition from wrapping near 2^64, which would put the end
// before the cursor.
std::uint64_t window_end(std::uint64_t cursor, std::uint64_t head) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t end = cursor > max - (kWindowBlocks - 1) ? max : cursor + (kWindowBlocks - 1);
  return end > head ? head : end;
}

}  // namespace

// start_block is the lowest block a first scan begins at, and also where scanning resumes if the
// stored cursor cannot be parsed.
AnswerService::AnswerService(db::Pool pool, std::shared_ptr<storage::StorageService> storage,
                             std::shared_ptr<const AnswerChain> chain, std::shared_ptr<const runtime::Clock> clock,
                             std::uint64_t start_block)
    : pool_(std::move(pool)), storage_(std::move(storage)), chain_(std::move(chain)), clock_(std::move(clock)),
      start_block_(start_block) {}

// The scan comes first, so a challenge it has just recorded can be answered in the same pass.
runtime::Task<void> AnswerService::answer_pass() {
  co_await scan_new_challenges();
  const auto open = co_await pool_.run([](db::Connection& c) { return repo::list_open(c); });
  for (const auto& row : open) {
    std::exception_ptr failure;
    try {
      co_await answer_challenge(row.challenge_id);
    } catch (const NodeError&) {
      failure = std::current_exception();
    }
    if (failure) {
      kAnswerLog.warn("trả lời thách thức truy xuất lỗi",
                {{"challenge_id", row.challenge_id}, {"error", runtime::error_text(failure)}});
    }
  }
}

runtime::Task<void> AnswerService::scan_new_challenges() {
  const chain::Address provider = chain_->signer_address();
  const std::uint64_t head = co_await chain_->block_number();
  const std::string key = repo::cursor_key(provider);
  const auto stored = co_await db::kv_get(pool_, key);
  std::uint64_t cursor = 0;
  if (stored) {
    cursor = parse_cursor(*stored).value_or(start_block_);
  } else {
    // The comparison keeps the subtraction from going below zero. A head of 1,000,000 gives
    // 600,000 and a head of 300,000 gives 0, each raised to start_block_ if that is higher.
    cursor = std::max(head >= kFirstScanLookback ? head - kFirstScanLookback : 0, start_block_);
  }
  // A pass covers at most 20 windows of 10,000 blocks, so a first scan from 600,000 to a head of
  // 1,000,000 stops after block 799,999 and later passes continue. Once the cursor is past the
  // head, the loop does nothing until a new block arrives.
  for (std::uint32_t window = 0; window < kWindowsPerPass && cursor <= head; ++window) {
    const std::uint64_t end = window_end(cursor, head);
    const auto ids = co_await chain_->opened_logs(provider, cursor, end);
    for (const std::uint64_t id : ids) {
      // Called for its range check alone: an id above 2^63-1 throws here, ahead of the lookup and
      // the contract read.
      db::to_i64(id);
      const bool known = co_await pool_.run(
          [](db::Connection& c, std::uint64_t challenge) { return repo::challenge_exists(c, challenge); }, id);
      // A window is read again if an earlier attempt failed before its cursor was stored; this
      // skips the ids already recorded and saves a contract read for each.
      if (known) continue;
      const auto challenge = co_await chain_->get_challenge(id);
      if (!challenge) continue;
      co_await pool_.run([](db::Connection& c, std::uint64_t challenge_id, const ChainChallenge& view,
                            std::uint64_t now) { repo::insert_challenge(c, challenge_id, view, now); },
                         id, *challenge, clock_->now());
      kAnswerLog.warn("bị mở thách thức truy xuất", {{"challenge_id", id},
                                               {"order_id", challenge->order_id},
                                               {"slot", challenge->slot},
                                               {"deadline", challenge->deadline}});
    }
    if (end == std::numeric_limits<std::uint64_t>::max()) {
      // Nothing lies beyond; the cursor cannot move past the last block there is.
      co_await db::kv_set(pool_, key, std::to_string(end));
      break;
    }
    cursor = end + 1;
    // Stored only after every id of the window has been handled. Writing it earlier would lose the
    // remaining challenges if a read or an insert failed midway.
    co_await db::kv_set(pool_, key, std::to_string(cursor));
  }
}

// GCC 12 reports this coroutine frame's own allocation as mismatched (a false positive, depending
// on what else is compiled in the same unit).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<void> AnswerService::answer_challenge(std::uint64_t challenge_id) {
  // Taken once for the two early exits; the answered state reads the clock again, because the send
  // waits for confirmation and may take a while.
  const std::uint64_t now = clock_->now();
  const auto found = co_await chain_->get_challenge(challenge_id);
  if (!found) throw NodeError::not_found("Retrieval challenge " + std::to_string(challenge_id) + " not found.");
  const ChainChallenge challenge = *found;
  auto set_state = [this](std::uint64_t id, ChallengeState state, std::uint64_t at) {
    return pool_.run([](db::Connection& c, std::uint64_t row, ChallengeState to,
                        std::uint64_t time) { repo::set_state(c, row, to, time); },
                     id, state, at);
  };
  // This also settles a row whose answer was confirmed but whose own update failed: the next pass
  // finds the contract's state and copies it without sending again.
  if (challenge.state != ChallengeState::Open) {
    co_await set_state(challenge_id, challenge.state, now);
    co_return;
  }
  // The contract judges the deadline by its block time, which may run behind or ahead of ours.
  const std::uint64_t chain_time = co_await chain_->latest_block_time();
  // Equality counts as too late: with a deadline of 1000, a block time of 999 goes on and 1000
  // marks the row missed. The row then leaves the open list even if the contract still reports the
  // challenge as open.
  if (chain_time >= challenge.deadline) {
    co_await set_state(challenge_id, ChallengeState::Missed, now);
    kAnswerLog.error("quá hạn trả lời thách thức truy xuất", {{"challenge_id", challenge_id}});
    co_return;
  }

  const auto shard = co_await storage_->get_shard(challenge.order_id, challenge.slot);
  const std::uint64_t start = challenge.leaf_start;
  const std::uint64_t count = challenge.leaf_count;
  // Checked before anything is allocated for the range: the contract's numbers are not ours.
  if (count > storage::kMaxProofLeaves) {
    kAnswerLog.warn("thách thức truy xuất đòi quá nhiều lá", {{"challenge_id", challenge_id}, {"leaf_count", count}});
    throw NodeError::invalid_input("The requested range is outside the shard.");
  }
  // Subtracting avoids the wrap that start + count could have, and the middle test keeps that
  // subtraction from going negative. In a shard of 100 leaves, start 96 allows a count of 4 but
  // not 5.
  if (count == 0 || start > shard.leaf_count || count > shard.leaf_count - start) {
    throw NodeError::invalid_input("The requested range is outside the shard.");
  }
  std::vector<std::uint64_t> indices(count);
  // Absolute leaf indices within the shard: start 96 with count 4 gives 96, 97, 98 and 99.
  for (std::uint64_t i = 0; i < count; ++i) indices[i] = start + i;
  const auto proof = co_await storage_->prove_leaves(shard, std::move(indices));

  std::vector<std::uint8_t> leaves;
  leaves.reserve(proof.leaves.size() * 32);
  // The call takes the leaves as one run of bytes, in the order the proof returns them; four
  // leaves make 128 bytes.
  for (const auto& leaf : proof.leaves) leaves.insert(leaves.end(), leaf.begin(), leaf.end());
  std::vector<chain::Hash> nodes(proof.nodes.begin(), proof.nodes.end());
  // The key depends on the challenge id alone, as in "answer_retrieval:7", so a retry in a later
  // pass presents the same key and the send can recognise it.
  const std::string tx = co_await chain_->answer_retrieval("answer_retrieval:" + std::to_string(challenge_id),
                                                           challenge_id, std::move(leaves), std::move(nodes));
  // Written only after the send has returned. If the send throws, the row stays open and the next
  // pass tries again.
  co_await set_state(challenge_id, ChallengeState::Answered, clock_->now());
  kAnswerLog.info("đã trả lời thách thức truy xuất", {{"challenge_id", challenge_id}, {"tx", tx}});
}
#pragma GCC diagnostic pop

}  // namespace vortan::features::retrieval_answer
