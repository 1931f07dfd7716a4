// The provider's retrieval challenges: their three states, the contract's view of one challenge
// and a provider row of `retrieval_challenges` as read back. Plain values.
#pragma once

#include <cstdint>
#include <string>

namespace vortan::features::retrieval_answer {

// Stored as "open", "answered", "missed"; the contract's status byte 0 is open, 1 answered and
// every other value missed.
enum class ChallengeState { Open, Answered, Missed };

ChallengeState challenge_state_of_status(std::uint8_t status);

// One challenge as getChallenge reports it; the deadline in seconds since 1970.
struct ChainChallenge {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t leaf_start = 0;
  std::uint32_t leaf_count = 0;
  std::uint64_t deadline = 0;
  ChallengeState state = ChallengeState::Open;

  friend bool operator==(const ChainChallenge&, const ChainChallenge&) = default;
};

// A row of `retrieval_challenges`.
struct RetrievalChallenge {
  std::uint64_t challenge_id = 0;
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::string role;
  std::uint64_t leaf_start = 0;
  std::uint32_t leaf_count = 0;
  std::uint64_t deadline = 0;
  ChallengeState state = ChallengeState::Open;
  std::uint64_t updated_at = 0;

  friend bool operator==(const RetrievalChallenge&, const RetrievalChallenge&) = default;
};

}  // namespace vortan::features::retrieval_answer
