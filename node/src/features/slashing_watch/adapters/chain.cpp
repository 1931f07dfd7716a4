/*
 * Gives the slashing watch its view of the chain: the timing values, whether a provider has proven
 * a period, how many orders a dataset covers, and the report of a missed proof. Owner and provider
 * arrive as text and are parsed before a call is built from them. Reads go through the client's
 * typed calls, and the report waits for its receipt.
 */
#include "features/slashing_watch/adapters/chain.hpp"

#include <utility>

#include "base/error.hpp"
#include "chain/calls.hpp"

namespace vortan::features::slashing_watch {
namespace {

// Turns unparsable text into an invalid-input error, so a malformed address fails before the chain
// is asked.
chain::Address watched_address(const std::string& text) {
  const auto address = chain::Address::parse(text);
  if (!address) throw NodeError::invalid_input("Invalid address.");
  return *address;
}

class ChainSlashingPort final : public SlashingChain {
 public:
  explicit ChainSlashingPort(chain::ChainClient client) : client_(std::move(client)) {}

  // Needs a wallet sender, unlike the reads below.
  std::string signer_address() const override { return client_.require_sender()->address().text(); }

  runtime::Task<proofs::ChainTiming> timing() const override {
    // Three separate reads, one after another. If one throws, the caller gets no partly filled
    // timing.
    proofs::ChainTiming timing;
    timing.genesis = co_await client_.read(chain::calls::genesis());
    timing.period_len = co_await client_.read(chain::calls::period_len());
    timing.window_len = co_await client_.read(chain::calls::window_len());
    co_return timing;
  }

  runtime::Task<bool> proven(std::string owner, std::string provider, std::uint64_t period,
                             std::uint64_t step) const override {
    // Both addresses are parsed inside the task, so a bad one surfaces when the task is awaited.
    const chain::Address owner_address = watched_address(owner);
    const chain::Address provider_address = watched_address(provider);
    co_return co_await client_.read(chain::calls::proven(owner_address, provider_address, period, step));
  }

  runtime::Task<std::uint64_t> dataset_slots(std::string owner, std::string provider, std::uint64_t period,
                                             std::uint64_t step) const override {
    const chain::Address owner_address = watched_address(owner);
    const chain::Address provider_address = watched_address(provider);
    const auto answer =
        co_await client_.read(chain::calls::dataset_slots(owner_address, provider_address, period, step));
    // The contract answers with a list of order ids, of which only the length is passed on; an
    // empty list gives 0.
    co_return answer.order_ids.size();
  }

  runtime::Task<std::string> report_missed_proof(std::string owner, std::string provider, std::uint64_t period,
                                                 std::uint64_t step) const override {
    const chain::Address owner_address = watched_address(owner);
    const chain::Address provider_address = watched_address(provider);
    const chain::Receipt receipt =
        co_await client_.send_call(chain::calls::report_missed_proof(owner_address, provider_address, period, step));
    // The hash comes from the receipt, so a returned text means the client has delivered one for
    // this report.
    co_return chain::hash_text(receipt.transaction_hash);
  }

 private:
  chain::ChainClient client_;
};

}  // namespace

std::shared_ptr<const SlashingChain> make_slashing_chain(chain::ChainClient client) {
  return std::make_shared<ChainSlashingPort>(std::move(client));
}

}  // namespace vortan::features::slashing_watch
