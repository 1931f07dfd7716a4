// The answer port over the node's chain adapter: the signer from its wallet sender, the head and
// its time, RetrievalOpened logs and getChallenge through the JSON-RPC provider, and answers
// through the outbox-backed write (kind "answer_retrieval"). Shared; immutable; takes no lock.
#pragma once

#include <memory>

#include "chain/adapter.hpp"
#include "features/retrieval_answer/ports.hpp"

namespace vortan::features::retrieval_answer {

std::shared_ptr<const AnswerChain> make_answer_chain(chain::ChainAdapter adapter);

}  // namespace vortan::features::retrieval_answer
