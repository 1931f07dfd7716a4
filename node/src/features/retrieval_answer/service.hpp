// The provider's answers to retrieval challenges: each pass finds the challenges opened against
// this provider since the last pass (RetrievalOpened logs, in windows from a per-wallet cursor) and
// records them, then answers every open one, earliest deadline first, with the requested leaves and
// their multiproof from the stored shard. Deadlines are judged by the chain's latest block time.
// `AnswerService` never changes after construction and takes no lock; its passes must not overlap
// (the task runs them one after another), which keeps answers of one key from overlapping.
#pragma once

#include <cstdint>
#include <memory>

#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "features/retrieval_answer/ports.hpp"
#include "features/storage/service.hpp"
#include "store/db/pool.hpp"

namespace vortan::features::retrieval_answer {

// Blocks per log request, requests per pass, and how far back a first scan looks.
inline constexpr std::uint64_t kWindowBlocks = 10'000;
inline constexpr std::uint32_t kWindowsPerPass = 20;
inline constexpr std::uint64_t kFirstScanLookback = 400'000;
// The pause between two passes.
inline constexpr runtime::Duration kPassPause = std::chrono::seconds(5);

class AnswerService {
 public:
  AnswerService(db::Pool pool, std::shared_ptr<storage::StorageService> storage, std::shared_ptr<const AnswerChain> chain,
                std::shared_ptr<const runtime::Clock> clock, std::uint64_t start_block);

  // Scans, then answers every open row; one row's failure is logged and the others go on. The
  // scan's or the listing's failure ends the pass with that error.
  runtime::Task<void> answer_pass();
  // Records the challenges opened against the signer since its cursor, at most kWindowsPerPass
  // windows up to the head, moving the cursor after each window.
  runtime::Task<void> scan_new_challenges();
  // Answers one recorded challenge by the contract's current view: a closed one takes the
  // contract's state, one past its deadline becomes missed without a send. NodeError NotFound
  // "Retrieval challenge {id} not found.", InvalidInput "The requested range is outside the
  // shard." (an empty range, one past the shard's leaves, or above storage::kMaxProofLeaves), and
  // the failures of the shard store and of the answer's send.
  runtime::Task<void> answer_challenge(std::uint64_t challenge_id);

  const runtime::Clock& clock() const { return *clock_; }

 private:
  db::Pool pool_;
  std::shared_ptr<storage::StorageService> storage_;
  std::shared_ptr<const AnswerChain> chain_;
  std::shared_ptr<const runtime::Clock> clock_;
  std::uint64_t start_block_;
};

}  // namespace vortan::features::retrieval_answer
