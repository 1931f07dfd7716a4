/*
 * Carries retrieval challenges to and from the market contract through the chain client. The two
 * queries are plain typed reads. The two transactions first need a wallet sender, then wait for
 * their receipt. The id and deadline of a new challenge are taken from the event log in that
 * receipt, so opening one ends in a search through the logs.
 */
#include "features/retrieval_challenge/adapters/chain.hpp"

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "chain/calls.hpp"
#include "chain/client.hpp"
#include "chain/events.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::retrieval_challenge {
namespace {

// The challenge the receipt's RetrievalOpened log of the market names for the order and slot.
std::optional<OpenedChallenge> opened_in(const chain::Receipt& receipt, const chain::Address& market,
                                         std::uint64_t order_id, std::uint32_t slot) {
  // The first topic of an event's log is the keccak-256 hash of its signature, so comparing this
  // hash picks out the event before anything is decoded.
  const chain::Hash topic =
      core::merkle::keccak256(chain::events::signature<chain::events::RetrievalOpened>());
  for (const auto& log : receipt.logs) {
    // A receipt also lists the logs of other contracts called in the transaction, hence the
    // address test. The empty test must stay ahead of topics[0].
    if (log.address != market || log.topics.empty() || log.topics[0] != topic) continue;
    try {
      const auto event = chain::events::decode_log<chain::events::RetrievalOpened>(log.topics, log.data);
      if (event.order_id == order_id && event.slot == slot) return OpenedChallenge{event.challenge_id, event.deadline};
    } catch (const chain::abi::DecodeError&) {
      // Not a log this market writes; the next one may be.
    }
  }
  // An empty result is no error here; open_retrieval turns it into one.
  return std::nullopt;
}

class ChainRetrieval final : public RetrievalChain {
 public:
  explicit ChainRetrieval(chain::ChainClient client) : client_(std::move(client)) {}

  runtime::Task<std::uint64_t> period_len() const override { return client_.read(chain::calls::period_len()); }

  runtime::Task<OpenedChallenge> open_retrieval(std::uint64_t order_id, std::uint32_t slot, std::uint64_t start,
                                                std::uint32_t count) const override {
    const auto& sender = client_.require_sender();
    auto call = chain::calls::open_retrieval(order_id, slot, start, count);
    const auto receipt = co_await sender->send_and_wait(client_.market(), std::move(call.calldata), 0);
    const auto opened = opened_in(receipt, client_.market(), order_id, slot);
    // The transaction is mined by now, so the error carries its hash to let it be looked up on
    // chain.
    if (!opened) {
      throw NodeError::chain(
          sentence::fill(sentence::kOpenRetrievalNoLog, {chain::hash_text(receipt.transaction_hash)}));
    }
    co_return *opened;
  }

  runtime::Task<ChallengeStatus> get_challenge(std::uint64_t challenge_id) const override {
    const auto challenge = co_await client_.read(chain::calls::get_challenge(challenge_id));
    // The status byte is passed on undecoded; sweep_expired gives it its meaning.
    co_return ChallengeStatus{challenge.deadline, challenge.status};
  }

  runtime::Task<std::string> report_missed_retrieval(std::uint64_t challenge_id) const override {
    const auto& sender = client_.require_sender();
    auto call = chain::calls::report_missed_retrieval(challenge_id);
    const auto receipt = co_await sender->send_and_wait(client_.market(), std::move(call.calldata), 0);
    co_return chain::hash_text(receipt.transaction_hash);
  }

 private:
  chain::ChainClient client_;
};

}  // namespace

std::shared_ptr<const RetrievalChain> make_retrieval_chain(chain::ChainClient client) {
  return std::make_shared<ChainRetrieval>(std::move(client));
}

}  // namespace vortan::features::retrieval_challenge
