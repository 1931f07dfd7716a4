/*
 * Carries the provider's storage checks from an open window to a proof accepted by the contract.
 * run_round tests the storage folder, finds the period, gathers the due checks from the matched
 * shards, and for each one obtains the period's seed and calls submit_check, which proves,
 * compares the answer with locally computed values and submits. The proofs table follows the
 * attempt through its states, and the contract's answer decides when a failure leaves the outcome
 * in doubt. The round then settles closed checks, watches the contracts and forgets orders no
 * longer matched.
 */
#include "features/proofs/service.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "base/hex.hpp"
#include "base/logging.hpp"
#include "features/proofs/prover.hpp"
#include "features/proofs/repo.hpp"
#include "store/outbox/outbox.hpp"
#include "vortan/core/abi.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::proofs {
namespace {

constexpr logging::Logger kProofServiceLog("vortan_node::features::proofs::service");

// ensure_seed takes an all-zero seed as the sign that the period has not been opened yet.
bool all_zero(const core::Digest& seed) {
  return std::all_of(seed.begin(), seed.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

namespace service {

// Hashes 40 bytes per record: the 32-byte value, then the number as 8 bytes, highest first, so 258
// ends in 01 02. The order of the records changes the digest, so callers must keep the order of
// the dataset.
core::Digest dataset_digest(std::span<const DatasetRecord> records) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(records.size() * 40);
  for (const auto& record : records) {
    buffer.insert(buffer.end(), record.value.begin(), record.value.end());
    for (int shift = 56; shift >= 0; shift -= 8) buffer.push_back(static_cast<std::uint8_t>(record.number >> shift));
  }
  return core::merkle::keccak256(core::ByteSlice(buffer));
}

// Takes 40 hex digits with "0x", "0X" or no prefix, and hands the parser one form, always with
// "0x". Anything else is a storage error that quotes the text as given.
chain::Address parse_owner_address(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  const bool hex = digits.size() == 40 && std::all_of(digits.begin(), digits.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  const auto address = hex ? chain::Address::parse("0x" + std::string(digits)) : std::nullopt;
  if (!address) throw NodeError::storage("Invalid data owner address: " + std::string(text) + ".");
  return *address;
}

}  // namespace service

ProofService::ProofService(db::Pool pool, std::shared_ptr<storage::StorageService> storage,
                           std::shared_ptr<const offers::OfferService> receipts,
                           std::shared_ptr<const ProofsChain> chain, std::shared_ptr<const Prover> prover,
                           std::shared_ptr<const runtime::Clock> clock, UserMessage user_message)
    : pool_(std::move(pool)),
      storage_(std::move(storage)),
      receipts_(std::move(receipts)),
      chain_(std::move(chain)),
      prover_(std::move(prover)),
      clock_(std::move(clock)),
      user_message_(std::move(user_message)) {}

runtime::Task<ChainTiming> ProofService::timing() {
  auto fetch = [this]() { return chain_->timing(); };
  co_return co_await timing_.get_or_init(fetch);
}

// True when the outbox counts a confirmed entry under the key. It reads the node's own database
// and asks the endpoint nothing.
runtime::Task<bool> ProofService::confirmed_in_outbox(std::string business_key) const {
  co_return co_await pool_.run(
      [](db::Connection& c, const std::string& key) { return outbox::count_confirmed(c, key); },
      std::move(business_key));
}

// None covers two cases: the timing could not be read, or period_at has no period for the present
// time. Callers that must tell them apart need timing() itself.
runtime::Task<std::optional<std::uint64_t>> ProofService::current_period() {
  std::optional<ChainTiming> timing;
  try {
    timing = co_await this->timing();
  } catch (const NodeError&) {
    timing.reset();
  }
  if (!timing) co_return std::nullopt;
  co_return timing->period_at(clock_->now());
}

}  // namespace vortan::features::proofs

namespace vortan::features::proofs {

// Returns the transaction hash when this call submitted the proof, and none when there was nothing
// to do: the row is already accepted, the contract already holds the proof, or the dataset is
// empty. A failed attempt is recorded first and then thrown.
runtime::Task<std::optional<std::string>> ProofService::submit_check(core::Digest seed, std::string owner,
                                                                     std::uint64_t period, std::uint64_t step,
                                                                     ChainTiming timing) {
  const auto row = co_await pool_.run(
      [](db::Connection& c, const std::string& o, std::uint64_t p, std::uint64_t s) { return repo::get(c, o, p, s); },
      owner, period, step);
  // A failed check is tried again at every pass while its window is open, however often it
  // failed: the endpoint's refusals must not cost the check (the pass stops asking once the
  // window has closed).
  if (row && row->state == ProofState::Accepted) co_return std::nullopt;
  // This line and the reads down to the dataset stand before the try, so their failures reach the
  // caller without touching the check's row.
  const chain::Address owner_address = service::parse_owner_address(owner);
  const chain::Address provider = chain_->signer_address();
  // The contract may know of a proof that the local row does not show, for instance when the node
  // stopped between the submission and its record. Asking first saves a needless run of the
  // prover.
  if (co_await chain_->proven(owner_address, provider, period, step)) {
    co_await record_proven(owner, period, step);
    co_return std::nullopt;
  }
  auto dataset = co_await chain_->dataset_slots(owner_address, provider, period, step);
  if (dataset.empty()) co_return std::nullopt;

  // C++ allows no co_await inside a catch handler, so the error is copied out and dealt with after
  // it.
  std::optional<NodeError> failure;
  std::string tx_hash;
  try {
    tx_hash = co_await prove_and_submit(owner_address, provider, seed, owner, period, step, timing, std::move(dataset));
  } catch (const NodeError& error) {
    failure = error;
  }
  if (!failure) co_return tx_hash;
  // The proof may have been mined while a read after it failed: the contract decides the record.
  if (co_await proven_after_failure(owner_address, provider, period, step)) {
    co_await record_proven(owner, period, step);
    co_return std::nullopt;
  }
  const std::string message = user_message_ ? user_message_(*failure) : failure->text();
  const std::uint64_t now = clock_->now();
  // The two empty values leave a stored prove_ms and tx_hash as they are, so the row of a failed
  // check still shows how long its last finished proof took.
  co_await pool_.run(
      [](db::Connection& c, const std::string& o, std::uint64_t p, std::uint64_t s, const std::string& m,
         std::uint64_t t) { repo::set_state(c, o, p, s, ProofState::Failed, std::nullopt, std::nullopt, m, t); },
      owner, period, step, message, now);
  // Thrown again after the record, so that run_round can list the check as failed.
  throw *failure;
}

// Passes no time and no hash, which keeps those the row already has, and no error, which clears
// the text of an earlier failure.
runtime::Task<void> ProofService::record_proven(const std::string& owner, std::uint64_t period, std::uint64_t step) {
  const std::uint64_t now = clock_->now();
  co_await pool_.run(
      [](db::Connection& c, const std::string& o, std::uint64_t p, std::uint64_t s, std::uint64_t t) {
        repo::set_state(c, o, p, s, ProofState::Accepted, std::nullopt, std::nullopt, std::nullopt, t);
      },
      owner, period, step, now);
}

runtime::Task<bool> ProofService::proven_after_failure(chain::Address owner, chain::Address provider,
                                                       std::uint64_t period, std::uint64_t step) const {
  try {
    co_return co_await chain_->proven(owner, provider, period, step);
  } catch (const NodeError&) {
    co_return false;  // unknown: the attempt's own failure is recorded, and the next pass asks again
  }
}

// The order matters: shards and receipt are gathered first, then the attempt is counted, the
// prover runs, its answer is checked, and only then is the transaction sent. An exception at any
// step leaves the final record to submit_check.
runtime::Task<std::string> ProofService::prove_and_submit(chain::Address owner_address, chain::Address provider,
                                                          core::Digest seed, std::string owner, std::uint64_t period,
                                                          std::uint64_t step, ChainTiming timing,
                                                          std::vector<DatasetSlot> dataset) {
  ProveInput input{seed, {}, std::nullopt};
  std::vector<service::DatasetRecord> records;
  // Both lists are filled in the order the contract gave, because the prover's input and the
  // expected digest must agree on it. A missing shard ends the attempt before start_proving, so it
  // is not counted as one.
  for (const auto& slot : dataset) {
    const auto shard = co_await storage_->find_shard(slot.order_id, slot.slot);
    if (!shard) {
      throw NodeError::storage(
          sentence::fill(sentence::kProofShardMissing, {std::to_string(slot.order_id), std::to_string(slot.slot)}));
    }
    input.slots.push_back({shard->path, shard->root, shard->leaf_count});
    records.push_back({shard->root, shard->leaf_count});
  }
  // Computed from the roots and leaf counts this node has stored, so the prover's public values
  // are later compared with something the prover did not supply.
  const auto expected = core::abi_words_with_16(seed, service::dataset_digest(records));

  std::uint64_t receipt_points = 0;
  std::vector<std::uint8_t> receipt_signature;
  // The comparison keeps the unsigned subtraction from wrapping, as with period 3 and step 5. With
  // period 12 and step 5 the previous check is 7, and its receipt is looked up only if the
  // contract has that check proven; otherwise the proof goes out with 0 points and an empty
  // signature.
  if (period >= step && co_await chain_->proven(owner_address, provider, period - step, step)) {
    const auto receipt = co_await receipts_->received_receipt(owner, period - step, step);
    if (receipt) {
      receipt_points = receipt->points;
      receipt_signature = receipt->signature;
    }
  }

  // Taken now because input is moved into the prover below, and the log line at the end still
  // needs the count.
  const std::uint64_t slots = input.slots.size();
  co_await pool_.run(
      [](db::Connection& c, const std::string& o, std::uint64_t p, std::uint64_t s, std::uint64_t n, std::uint64_t r,
         std::uint64_t t) { repo::start_proving(c, o, p, s, n, r, t); },
      owner, period, step, slots, receipt_points, clock_->now());

  // The run may last until the check's deadline, and no longer.
  const std::uint64_t deadline = timing.deadline(period, step);
  const std::uint64_t started_at = clock_->now();
  // A deadline already passed gives 0 rather than a wrapped, huge number.
  const std::uint64_t left = deadline > started_at ? deadline - started_at : 0;
  // Seconds to milliseconds: 90 seconds left become 90000. Above 1,000,000,000 seconds the limit
  // is fixed at the matching number of milliseconds, so the multiplication cannot overflow.
  input.time_limit = std::chrono::milliseconds(left > 1'000'000'000 ? 1'000'000'000'000ULL : left * 1000);
  // The steady clock measures the run, so a change of the system time does not distort prove_ms;
  // the deadline is judged by clock_ instead.
  const auto start = std::chrono::steady_clock::now();
  const ProofOut out = co_await prover_->prove(std::move(input));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t prove_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);

  // Submitted is stored once the proof exists, before its values are checked and before anything
  // is sent. A failure after this point turns the row to failed in submit_check, unless the
  // contract reports the check as proven.
  co_await pool_.run(
      [](db::Connection& c, const std::string& o, std::uint64_t p, std::uint64_t s, std::uint64_t ms, std::uint64_t t) {
        repo::set_state(c, o, p, s, ProofState::Submitted, ms, std::nullopt, std::nullopt, t);
      },
      owner, period, step, prove_ms, clock_->now());

  const auto public_values = prover::parse_hex_output(out.public_values);
  // The sizes are compared first because std::equal reads as many bytes from the second range as
  // the first one holds.
  if (public_values.size() != expected.size() || !std::equal(expected.begin(), expected.end(), public_values.begin())) {
    throw NodeError::prover(std::string(sentence::kProofValuesMismatch));
  }
  auto proof = prover::parse_hex_output(out.proof);
  // Asked again after the run, as the time limit bounds only the process. The deadline itself is
  // already too late: with a deadline of 1000, a proof ready at 1000 is not sent.
  if (clock_->now() >= deadline) {
    throw NodeError::prover(sentence::fill(sentence::kProofTooSlow, {std::to_string(prove_ms)}));
  }
  // Built only from the check's identity, so a repeat for the same check meets the same outbox
  // entry, and a confirmed one returns its stored hash instead of sending again.
  const std::string key =
      "submit_proof:" + owner + ":" + std::to_string(period) + ":" + std::to_string(step);
  std::string tx_hash = co_await chain_->submit_proof(key, owner_address, period, step, std::move(proof),
                                                      receipt_points, std::move(receipt_signature));
  // If this write fails, the transaction is already confirmed; submit_check then asks the contract
  // and, on a yes, records the check as accepted without a hash.
  co_await pool_.run(
      [](db::Connection& c, const std::string& o, std::uint64_t p, std::uint64_t s, std::uint64_t ms,
         const std::string& tx, std::uint64_t t) {
        repo::set_state(c, o, p, s, ProofState::Accepted, ms, tx, std::nullopt, t);
      },
      owner, period, step, prove_ms, tx_hash, clock_->now());
  kProofServiceLog.info("đã nộp bằng chứng định kỳ", {{"owner", owner},
                                                       {"period", period},
                                                       {"step", step},
                                                       {"prove_ms", prove_ms},
                                                       {"slots", slots},
                                                       {"tx", tx_hash}});
  co_return tx_hash;
}

// Returns the seed of a period, opening the period first if needed. The seed is read again after
// the write because open_period returns only a transaction hash. If an earlier call has already
// confirmed the opening, the same key sends nothing and only the second read counts.
runtime::Task<core::Digest> ProofService::ensure_seed(std::uint64_t period) {
  const auto seed = co_await chain_->period_seed(period);
  if (!all_zero(seed)) co_return seed;
  co_await chain_->open_period("open_period:" + std::to_string(period), period);
  const auto opened = co_await chain_->period_seed(period);
  if (all_zero(opened)) throw NodeError::chain("Period " + std::to_string(period) + " has no sampling seed yet.");
  kProofServiceLog.info("đã mở kỳ", {{"period", period}});
  co_return opened;
}

runtime::Task<void> ProofService::check_storage_folder() {
  if (!storage_) co_return;  // a service made for its timing alone
  auto problem = co_await storage_->check_folder();
  {
    std::lock_guard lock(folder_mutex_);
    // Only a change is reported. A folder that is missing for three rounds and then returns gives
    // one warning and one notice of its return, while a different problem text counts as a change.
    if (problem == folder_problem_) co_return;
    folder_problem_ = problem;
  }
  const std::string folder = storage_->storage_dir().string();
  if (problem) {
    kProofServiceLog.warn("thư mục lưu trữ không dùng được", {{"folder", folder}, {"problem", *problem}});
  } else {
    kProofServiceLog.info("thư mục lưu trữ dùng được trở lại", {{"folder", folder}});
  }
  if (folder_watch_) co_await folder_watch_(std::move(problem));
}

runtime::Task<PassSummary> ProofService::run_round() {
  // First, whatever the chain answers: a folder gone is told at once, not when a proof fails.
  co_await check_storage_folder();
  const ChainTiming chain_timing = co_await timing();
  const std::uint64_t now = clock_->now();
  PassSummary summary;
  summary.period = chain_timing.period_at(now);
  // Without a period there are no checks to look at, so the round ends here with an empty summary.
  if (!summary.period) co_return summary;
  const std::uint64_t period = *summary.period;
  const auto rows = co_await storage_->list_by_state(storage::ShardState::Matched);

  // A set, because several shards of one owner with the same step share one check, and a single
  // proof covers the whole dataset.
  std::set<DueCheck> due;
  for (const auto& row : rows) {
    // Without a first period the shard has no schedule to compute a window from.
    if (!row.first_period) continue;
    const auto check = check_window_open(chain_timing, {*row.first_period, row.step, row.checks}, period, now);
    if (check) due.insert(DueCheck{row.owner, *check, row.step});
  }

  // Kept for this round, so that several owners due in the same period cost one seed lookup. A
  // failed lookup is not kept, and the next check of that period tries again.
  std::map<std::uint64_t, core::Digest> seeds;
  for (const auto& check : due) {
    auto known = seeds.find(check.period);
    if (known == seeds.end()) {
      std::optional<NodeError> seed_failure;
      try {
        known = seeds.emplace(check.period, co_await ensure_seed(check.period)).first;
      } catch (const NodeError& error) {
        seed_failure = error;
      }
      if (seed_failure) {
        kProofServiceLog.warn("không mở được kỳ", {{"period", check.period}, {"error", seed_failure->display()}});
        // The check is left out of both lists of the summary, since no attempt was made for it.
        continue;
      }
    }
    std::optional<NodeError> failure;
    std::optional<std::string> tx;
    try {
      tx = co_await submit_check(known->second, check.owner, check.period, check.step, chain_timing);
    } catch (const NodeError& error) {
      failure = error;
    }
    // A failed check is noted and the loop goes on, so one owner's trouble does not hold up the
    // others. A check with neither failure nor hash needed no submission and appears in neither
    // list.
    if (failure) {
      kProofServiceLog.warn("bằng chứng định kỳ lỗi", {{"owner", check.owner},
                                                        {"period", check.period},
                                                        {"step", check.step},
                                                        {"error", failure->display()}});
      summary.failed.push_back(check);
    } else if (tx) {
      summary.submitted.push_back(check);
    }
  }
  // Uses the time read at the start of the round, although the proofs above may have taken long,
  // so the later steps judge by the same instant as the list of due checks.
  const PassTime time{chain_timing, period, now};
  co_await settle_closed_checks(time, rows);
  co_await watch_contracts(time, rows);
  forget_all_but(rows);
  co_return summary;
}

// Keeps the three in-memory maps from growing with finished orders. Withdrawal attempts are
// matched by order and slot, the other two by order alone: if order 7 keeps slot 0 but loses slot
// 1, the attempts for slot 1 go while the order's settled checks and start stay. The locks are
// taken one after another and never nested.
void ProofService::forget_all_but(const std::vector<storage::StoredShard>& rows) {
  std::set<std::uint64_t> orders;
  std::set<storage::ShardKey> slots;
  for (const auto& row : rows) {
    orders.insert(row.order_id);
    slots.insert({row.order_id, row.slot});
  }
  {
    std::lock_guard lock(withdraw_attempts_mutex_);
    std::erase_if(withdraw_attempts_, [&](const auto& entry) { return !slots.contains(entry.first); });
  }
  {
    std::lock_guard lock(settled_checks_mutex_);
    std::erase_if(settled_checks_, [&](const auto& entry) { return !orders.contains(entry.first.first); });
  }
  std::lock_guard lock(order_starts_mutex_);
  std::erase_if(order_starts_, [&](const auto& entry) { return !orders.contains(entry.first); });
}

}  // namespace vortan::features::proofs
