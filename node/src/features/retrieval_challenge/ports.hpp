// What the owner's retrieval checks need from outside the feature: a provider's segment answer
// over vortan/1, and the market's four operations on retrieval challenges. Implementations are
// shared by reference counting, keep no state between calls and may be called from many tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/task.hpp"
#include "net/wire.hpp"
#include "vortan/core/digest.hpp"

namespace vortan::features::retrieval_challenge {

// A provider's answer to a segment request: the leaves end to end, 32 bytes each, and the proof.
struct SegmentReply {
  std::vector<std::uint8_t> data;
  std::vector<core::Digest> proof;
};

// The contract's view of a challenge: its answer deadline (Unix seconds) and its status, 1 answered,
// 2 missed, anything else still open.
struct ChallengeStatus {
  std::uint64_t deadline = 0;
  std::uint8_t status = 0;
};

// A challenge as the mined openRetrieval transaction's RetrievalOpened log names it.
struct OpenedChallenge {
  std::uint64_t challenge_id = 0;
  std::uint64_t deadline = 0;
};

class RetrievalPeer {
 public:
  virtual ~RetrievalPeer() = default;

  // One segment exchange with the provider at the endpoint text. Throws NodeError (kind Network):
  // the endpoint parser's and the transport's errors, the provider's `err` (or "") when it
  // refuses, "Expected hex data." for `data`, the hex reader's errors for `proof`.
  virtual runtime::Task<SegmentReply> request(std::string endpoint, std::uint64_t order, std::uint32_t slot,
                                              std::uint64_t start, std::uint32_t count,
                                              std::optional<net::wire::ReadAuth> auth) const = 0;
};

class RetrievalChain {
 public:
  virtual ~RetrievalChain() = default;

  // periodLen(); Chain with the client's text.
  virtual runtime::Task<std::uint64_t> period_len() const = 0;
  // Sends openRetrieval and waits for it to be mined; the challenge its RetrievalOpened log names.
  // Throws NodeError: Locked without a wallet sender, the sender's errors (a refusal such as the
  // market's RetrievalCooldown among them), Chain when the receipt carries no such log.
  virtual runtime::Task<OpenedChallenge> open_retrieval(std::uint64_t order_id, std::uint32_t slot,
                                                        std::uint64_t start, std::uint32_t count) const = 0;
  // getChallenge(uint64); Chain with the client's text.
  virtual runtime::Task<ChallengeStatus> get_challenge(std::uint64_t challenge_id) const = 0;
  // Reports the missed answer; the mined transaction's hash as "0x" and 64 lower-case hex digits.
  virtual runtime::Task<std::string> report_missed_retrieval(std::uint64_t challenge_id) const = 0;
};

}  // namespace vortan::features::retrieval_challenge
