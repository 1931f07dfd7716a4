// The storage proofs' values: the market's timing with its period arithmetic (every product and
// sum saturates at 2^64 - 1, divisions drop the remainder), the check schedule of a stored shard,
// a slot of a check's dataset, and what one prover run takes and gives. Plain values; pure
// functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vortan/core/digest.hpp"

namespace vortan::features::proofs {

enum class ProofState;

// The contract's timing, read once from genesis(), periodLen() and windowLen().
struct ChainTiming {
  std::uint64_t genesis = 0;     // seconds since 1970 at which period 0 opens
  std::uint64_t period_len = 0;  // seconds; 0 divides as 1
  std::uint64_t window_len = 0;  // the contract's shortest submission window, seconds

  // None before genesis; else (t - genesis) / max(period_len, 1).
  std::optional<std::uint64_t> period_at(std::uint64_t t) const noexcept;
  // genesis + period × period_len (a period_len of 0 opens every period at genesis).
  std::uint64_t opens(std::uint64_t period) const noexcept;
  // max(min(step × period_len / 72, 3600), window_len).
  std::uint64_t window(std::uint64_t step) const noexcept;
  // The first second at which a proof of the check at `period` is late: opens + window.
  std::uint64_t deadline(std::uint64_t period, std::uint64_t step) const noexcept;
  // Whether the proof of the check at `period` is at risk of being late at `now`: inside the
  // check's window [opens, deadline), in its second half (from opens + window / 2 on), with no
  // proof yet or one still being made. A submitted, accepted or failed proof is never at risk.
  bool late_risk(std::uint64_t period, std::uint64_t step, std::uint64_t now,
                 std::optional<ProofState> state) const noexcept;

  friend bool operator==(const ChainTiming&, const ChainTiming&) = default;
};

// Check i (0 <= i < checks) of a stored shard falls on first_period + i × step.
struct CheckSchedule {
  std::uint64_t first_period = 0;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
};

// The check period whose window [opens, opens + window) holds `now`: the latest scheduled check at
// or before `period` (capped at the last check). None when there is none or its window is not open.
std::optional<std::uint64_t> check_window_open(const ChainTiming& timing, const CheckSchedule& schedule,
                                               std::uint64_t period, std::uint64_t now) noexcept;

// At most this many past-due checks of one schedule are looked at: the newest ones.
inline constexpr std::uint64_t kMaxPastDueChecks = 10;

// The checks of the schedule whose submission deadline (opening + `window`) has passed by `now`:
// the newest kMaxPastDueChecks of them, oldest first. A step of 0 counts as 1. Empty before genesis.
std::vector<std::uint64_t> past_due_checks(const CheckSchedule& schedule, std::uint64_t now, const ChainTiming& timing,
                                           std::uint64_t window);

// One slot of a check's dataset, in the contract's order.
struct DatasetSlot {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;

  friend bool operator==(const DatasetSlot&, const DatasetSlot&) = default;
};

// One slot handed to the prover.
struct ProverSlot {
  std::filesystem::path shard_path;
  core::Digest root{};
  std::uint64_t leaf_count = 0;
};

struct ProveInput {
  core::Digest seed{};
  std::vector<ProverSlot> slots;
  // The run is stopped when it lasts longer; none lets it run to its end.
  std::optional<std::chrono::milliseconds> time_limit;
};

// The prover's answer as its output file holds it.
struct ProofOut {
  std::string public_values;
  std::string proof;
  std::string vkey;
  std::string mode;
  std::uint64_t prove_ms = 0;

  friend bool operator==(const ProofOut&, const ProofOut&) = default;
};

}  // namespace vortan::features::proofs

namespace vortan::features::proofs {

// Stored as "proving", "submitted", "accepted", "failed".
enum class ProofState { Proving, Submitted, Accepted, Failed };

std::string_view proof_state_name(ProofState state);
// NodeError Storage "Unknown proof state: {text}." for any other text.
ProofState parse_proof_state(std::string_view text);

// One row of `proofs`; negative stored integers read as 0.
struct ProofRecord {
  std::string owner;
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  ProofState state = ProofState::Proving;
  std::optional<std::uint64_t> prove_ms;
  std::optional<std::string> tx_hash;
  std::optional<std::string> error;
  std::uint64_t slots = 0;
  std::uint64_t receipt_points = 0;
  std::uint64_t attempts = 0;
  std::uint64_t updated_at = 0;

  friend bool operator==(const ProofRecord&, const ProofRecord&) = default;
};

// One proof to make in a pass; ordered by owner text, then period, then step.
struct DueCheck {
  std::string owner;
  std::uint64_t period = 0;
  std::uint64_t step = 0;

  friend auto operator<=>(const DueCheck&, const DueCheck&) = default;
};

// One contract the provider holds, as its hosting screens show it. Amounts are decimal text.
struct ContractProofStatus {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::string owner;  // as the stored shard holds it
  std::string state;  // "matching", "matched" or "released"
  std::uint64_t size = 0;
  std::string price;
  std::uint64_t duration = 0;
  std::uint64_t step = 0;  // as stored, 0 included
  std::uint64_t checks = 0;
  std::optional<std::uint64_t> first_period;
  // The slot's status on chain in lower case ("open", "matched", "terminated", "cancelled",
  // "withdrawn", "unknown"); none when the slot was not read.
  std::optional<std::string> chain_status;
  std::string collateral;            // locked when the slot was matched
  std::string collateral_remaining;  // what the chain still holds of it
  std::string earned;
  std::string speed_reward = "0";  // of `earned`, the speed rewards
  std::uint64_t speed_points = 0;
  // 0 no recent miss, 1 a miss within the last 10 checks, 2 terminated after a second miss.
  std::uint32_t miss_count = 0;
  std::optional<std::string> error;

  friend bool operator==(const ContractProofStatus&, const ContractProofStatus&) = default;
};

// What the hosting screens warn about: a failed or missed proof, a contract terminated after a
// second miss, a due check whose proof is still missing past the middle of its submission window,
// a storage folder that cannot be used, and a retrieval check open against this provider.
enum class AlertKind { ProofMissed, Slashed, ProofLateRisk, StorageFolder, RetrievalOpen, WebRtcMissing };

// What the market counted as a miss: a storage proof not submitted in time, or a retrieval check
// left unanswered.
enum class MissCause { Proof, Retrieval };
// The miss that ended a terminated contract, and the period of its check when the market said.
struct Termination {
  MissCause cause = MissCause::Proof;
  std::optional<std::uint64_t> period;

  Termination(MissCause miss = MissCause::Proof,  // NOLINT(google-explicit-constructor)
              std::optional<std::uint64_t> at = std::nullopt)
      : cause(miss), period(at) {}
  friend bool operator==(const Termination&, const Termination&) = default;
};
// The termination of each terminated contract, by order and slot, as the market reported it.
using TerminationCauses = std::map<std::pair<std::uint64_t, std::uint32_t>, Termination>;
// A first miss the market counted against one of this provider's slots.
struct ChainMiss {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t period = 0;
  MissCause cause = MissCause::Proof;
  std::uint64_t at = 0;  // seconds, the block's time

  friend bool operator==(const ChainMiss&, const ChainMiss&) = default;
};

struct Alert {
  AlertKind kind = AlertKind::ProofMissed;
  std::optional<std::string> owner;
  std::optional<std::uint64_t> period;
  std::optional<std::uint64_t> step;
  std::optional<std::uint64_t> order_id;
  std::string message;
  std::uint64_t at = 0;  // seconds
  std::optional<std::uint64_t> deadline;
  // The slot of a terminated contract; the challenge of a retrieval check.
  std::optional<std::uint32_t> slot;
  std::optional<std::uint64_t> challenge_id;

  friend bool operator==(const Alert&, const Alert&) = default;
};

struct PassSummary {
  std::optional<std::uint64_t> period;
  std::vector<DueCheck> submitted;
  std::vector<DueCheck> failed;
};

}  // namespace vortan::features::proofs
