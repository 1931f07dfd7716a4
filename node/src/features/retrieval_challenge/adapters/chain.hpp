// The retrieval checks' chain port over the chain client: the market's period length, the
// openRetrieval transaction with the challenge its receipt's RetrievalOpened log names, a
// challenge's status, and the report of a missed answer.
#pragma once

#include <memory>

#include "features/retrieval_challenge/ports.hpp"

namespace vortan::chain {
class ChainClient;
}

namespace vortan::features::retrieval_challenge {

std::shared_ptr<const RetrievalChain> make_retrieval_chain(chain::ChainClient client);

}  // namespace vortan::features::retrieval_challenge
