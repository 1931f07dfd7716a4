/*
 * Supplies the market's timing and identity for speed receipts from a chain client. Timing takes
 * two contract reads on every call, with no caching here; the chain id and market address come
 * straight from the client.
 */
#include "features/receipts/adapters/chain.hpp"

#include "chain/calls.hpp"

namespace vortan::features::receipts {
namespace {

class ChainReceipts final : public ReceiptsChain {
 public:
  explicit ChainReceipts(chain::ChainClient client) : client_(std::move(client)) {}

  runtime::Task<std::pair<std::uint64_t, std::uint64_t>> timing() const override {
    const std::uint64_t genesis = co_await client_.read(chain::calls::genesis());
    // Starts after the genesis read has finished; an error there ends the call first.
    const std::uint64_t period_len = co_await client_.read(chain::calls::period_len());
    co_return std::pair(genesis, period_len);
  }
  std::uint64_t chain_id() const override { return client_.chain_id(); }
  chain::Address market_address() const override { return client_.market(); }

 private:
  chain::ChainClient client_;
};

}  // namespace

std::shared_ptr<const ReceiptsChain> make_receipts_chain(chain::ChainClient client) {
  return std::make_shared<ChainReceipts>(std::move(client));
}

}  // namespace vortan::features::receipts
