/*
 * Turns the contract's logs and reads into the plain values the answer service works with, and
 * hands its answers to the adapter's keyed send. A log yields only a challenge id; the terms of
 * the challenge come from a separate contract read, so control goes from opened_logs to
 * get_challenge and later to answer_retrieval. Malformed logs are dropped one at a time, while
 * failed requests reach the caller as errors.
 */
#include "features/retrieval_answer/adapters/chain.hpp"

#include <algorithm>
#include <string>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "chain/calls.hpp"
#include "chain/events.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::retrieval_answer {
namespace {

constexpr logging::Logger kAdapterLog("vortan_node::features::retrieval_answer::adapters::chain");
// slot, leaf_start, leaf_count, deadline, refund.
constexpr std::size_t kOpenedDataWords = 5;

// Topic 0 of an event log is the Keccak-256 hash of the event's signature text; the filter and the
// check on each returned log both use this value.
chain::Hash opened_topic() {
  return core::merkle::keccak256(chain::events::signature<chain::events::RetrievalOpened>());
}

// An indexed address fills a 32-byte topic with 12 zero bytes in front of its 20 bytes, hence the
// offset of 12. Without the padding the filter would match no log.
chain::Hash address_topic(const chain::Address& address) {
  chain::Hash word{};
  std::copy(address.bytes.begin(), address.bytes.end(), word.begin() + 12);
  return word;
}

class ChainAnswerPort final : public AnswerChain {
 public:
  explicit ChainAnswerPort(chain::ChainAdapter adapter) : adapter_(std::move(adapter)) {}

  chain::Address signer_address() const override { return adapter_.sender_address(); }

  runtime::Task<std::uint64_t> block_number() const override { return adapter_.client.block_number(); }

  runtime::Task<std::uint64_t> latest_block_time() const override {
    // Two requests: the head may advance between them, and the time returned is then that of the
    // block named by the first.
    const std::uint64_t head = co_await adapter_.client.block_number();
    co_return co_await adapter_.client.block_time(head);
  }

  runtime::Task<std::vector<std::uint64_t>> opened_logs(chain::Address provider, std::uint64_t from_block,
                                                        std::uint64_t to_block) const override {
    const chain::Hash topic = opened_topic();
    chain::LogFilter filter;
    filter.address = adapter_.client.market();
    filter.from_block = from_block;
    filter.to_block = to_block;
    // Topics match by position: the event's first two indexed arguments are left open and the
    // third must be the provider.
    filter.topics = {topic, std::nullopt, std::nullopt, address_topic(provider)};
    const auto logs = co_await adapter_.client.logs(filter);
    std::vector<std::uint64_t> ids;
    for (const auto& log : logs) {
      // The try block sits inside the loop so that one undecodable log costs only itself; the ids
      // around it are still returned.
      try {
        const auto topics = chain::decode_retrieval_opened_topics(log.topics);
        if (topics.signature != topic) throw chain::abi::DecodeError("topic 0 is not RetrievalOpened");
        // Five words make 160 bytes, so 159 bytes are refused. The data is only measured here,
        // since its values are read later from the contract.
        if (log.data.size() < 32 * kOpenedDataWords) throw chain::abi::DecodeError("the data is too short");
        ids.push_back(topics.challenge_id);
      } catch (const chain::abi::DecodeError& error) {
        kAdapterLog.warn("log RetrievalOpened sai định dạng", {{"error", error.what()}});
      }
    }
    co_return ids;
  }

  runtime::Task<std::optional<ChainChallenge>> get_challenge(std::uint64_t challenge_id) const override {
    std::optional<chain::Challenge> read;
    bool unknown = false;
    try {
      read = co_await adapter_.client.read(chain::calls::get_challenge(challenge_id));
    } catch (const NodeError& error) {
      const auto* failure = error.chain_failure();
      // Only a revert that carries data is taken as the contract's answer that the challenge is
      // unknown. A transport failure or a bare revert is rethrown, so that it cannot pass for a
      // missing challenge.
      if (failure == nullptr || failure->reason != ChainFailure::Reason::Reverted || failure->revert_data.empty()) {
        throw;
      }
      unknown = true;
    }
    // A zero deadline also means that no such challenge exists. The flag is tested first because
    // the optional stays empty after a revert.
    if (unknown || read->deadline == 0) co_return std::nullopt;
    co_return ChainChallenge{read->order_id,     read->slot,     read->first_leaf,
                             read->leaf_count,   read->deadline, challenge_state_of_status(read->status)};
  }

  runtime::Task<std::string> answer_retrieval(std::string business_key, std::uint64_t challenge_id,
                                              std::vector<std::uint8_t> leaves,
                                              std::vector<chain::Hash> proof) const override {
    auto call = chain::calls::answer_retrieval(challenge_id, leaves, proof);
    co_return co_await adapter_.send_once(std::move(business_key), "answer_retrieval", std::move(call));
  }

 private:
  chain::ChainAdapter adapter_;
};

}  // namespace

std::shared_ptr<const AnswerChain> make_answer_chain(chain::ChainAdapter adapter) {
  return std::make_shared<ChainAnswerPort>(std::move(adapter));
}

}  // namespace vortan::features::retrieval_answer
