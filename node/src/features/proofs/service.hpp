// The provider's storage proofs: the market's timing, read once and kept; the digest of a check's
// dataset; the proving and submission of one check; and the proof loop, which every pass proves
// each open check of the matched shards (opening its period when the seed is not drawn yet).
// `ProofService` is built once per storage folder and shared by reference counting between the
// loop, the views and the host commands; its timing cell is a once-cell whose first callers wait
// for one fetch. Safe from many tasks at once; the loop runs its checks one after another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/sync.hpp"
#include "base/runtime/task.hpp"
#include "features/offers/service.hpp"
#include "features/proofs/ports.hpp"
#include "features/storage/service.hpp"
#include "store/db/pool.hpp"

namespace vortan::features::proofs {

namespace service {

// One slot of a dataset: the callers pass its shard root and leaf count.
struct DatasetRecord {
  core::Digest value{};
  std::uint64_t number = 0;
};

// Keccak-256 of 40 bytes per record in the given order: the value, then the number big-endian.
// The digest of the empty input for no records.
core::Digest dataset_digest(std::span<const DatasetRecord> records);

// An optional "0x" or "0X", then exactly 40 hex digits of either case. NodeError Storage "Invalid
// data owner address: {text}." else.
chain::Address parse_owner_address(std::string_view text);

}  // namespace service

class ProofService {
 public:
  // The sentence users see for an error, kept as a failed check's error (its text when none).
  using UserMessage = std::function<std::string(const NodeError&)>;

  ProofService(db::Pool pool, std::shared_ptr<storage::StorageService> storage,
               std::shared_ptr<const offers::OfferService> receipts, std::shared_ptr<const ProofsChain> chain,
               std::shared_ptr<const Prover> prover, std::shared_ptr<const runtime::Clock> clock,
               UserMessage user_message = nullptr);

  // The contract's timing: fetched once through the port and kept; concurrent first callers wait
  // for one fetch. A failed fetch returns the port's error and caches nothing.
  runtime::Task<ChainTiming> timing();
  // The period of the clock's now; none before genesis or when the timing cannot be read.
  runtime::Task<std::optional<std::uint64_t>> current_period();

  // Proves and submits the owner's check at `period`. The transaction hash; none when there was
  // nothing to do (accepted, given up after three attempts, already proven, empty dataset).
  // Failures after the dataset was read are recorded in the check's row as failed first.
  runtime::Task<std::optional<std::string>> submit_check(core::Digest seed, std::string owner, std::uint64_t period,
                                                         std::uint64_t step, ChainTiming timing);

  // The period's sampling seed, opening the period on chain ("open_period:{period}") while it is
  // zero. NodeError Chain "Period {period} has no sampling seed yet." when it stays zero.
  runtime::Task<core::Digest> ensure_seed(std::uint64_t period);

  // One pass of the proof loop over the matched shards.
  runtime::Task<PassSummary> run_round();

  const std::shared_ptr<const runtime::Clock>& clock() const { return clock_; }

 private:
  // Steps after the dataset is known; the caller records a failure.
  runtime::Task<std::string> prove_and_submit(chain::Address owner_address, chain::Address provider, core::Digest seed,
                                              std::string owner, std::uint64_t period, std::uint64_t step,
                                              ChainTiming timing, std::vector<DatasetSlot> dataset);

  db::Pool pool_;
  std::shared_ptr<storage::StorageService> storage_;
  std::shared_ptr<const offers::OfferService> receipts_;
  std::shared_ptr<const ProofsChain> chain_;
  std::shared_ptr<const Prover> prover_;
  std::shared_ptr<const runtime::Clock> clock_;
  UserMessage user_message_;
  runtime::AsyncOnceCell<ChainTiming> timing_;
};

// The proof loop: a pass, then 5 seconds, until `cancel` fires. A failed pass is logged and the
// next one follows the same 5 seconds later.
runtime::Task<void> run(std::shared_ptr<ProofService> service, runtime::CancelToken cancel);

}  // namespace vortan::features::proofs
