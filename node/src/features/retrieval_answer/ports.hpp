// What the retrieval answers need from the chain: who this provider is, the chain's head and its
// time, the challenges opened against the provider in a block range, the contract's view of one
// challenge, and the sending of an answer at most once per business key. Implementations are
// shared by reference counting and keep no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/task.hpp"
#include "chain/types.hpp"
#include "features/retrieval_answer/types.hpp"

namespace vortan::features::retrieval_answer {

class AnswerChain {
 public:
  virtual ~AnswerChain() = default;

  // The signing wallet's address; NodeError Coded Locked "No wallet to sign the transaction:
  // create, import or connect one first." without a sender.
  virtual chain::Address signer_address() const = 0;
  virtual runtime::Task<std::uint64_t> block_number() const = 0;
  // The timestamp of the chain's latest block, in seconds: the clock that deadlines are judged by.
  virtual runtime::Task<std::uint64_t> latest_block_time() const = 0;
  // The ids of the RetrievalOpened events against `provider` in blocks from..to (both included),
  // in the endpoint's order, neither sorted nor de-duplicated. Logs that do not decode are skipped.
  virtual runtime::Task<std::vector<std::uint64_t>> opened_logs(chain::Address provider, std::uint64_t from_block,
                                                                std::uint64_t to_block) const = 0;
  // None when the contract knows no such challenge.
  virtual runtime::Task<std::optional<ChainChallenge>> get_challenge(std::uint64_t challenge_id) const = 0;
  // Sends the answer (the leaves end to end, 32 bytes each, and the proof nodes) at most once per
  // business key and returns the transaction hash text once it is confirmed.
  virtual runtime::Task<std::string> answer_retrieval(std::string business_key, std::uint64_t challenge_id,
                                                      std::vector<std::uint8_t> leaves,
                                                      std::vector<chain::Hash> proof) const = 0;
};

}  // namespace vortan::features::retrieval_answer
