/*
 * Sends the call that makes an order's file key public, using the sender held by a chain client.
 * Both methods ask the client for that sender on each call, so the adapter keeps none of its own.
 */
#include "features/public_read/adapters/chain.hpp"

#include "chain/calls.hpp"
#include "chain/types.hpp"

namespace vortan::features::public_read {
namespace {

class ChainPublicRead final : public PublicReadChain {
 public:
  explicit ChainPublicRead(chain::ChainClient client) : client_(std::move(client)) {}

  runtime::Task<std::string> signer_address() const override { co_return client_.require_sender()->address().text(); }

  runtime::Task<std::string> mark_public(std::uint64_t order_id, chain::Hash key) const override {
    // Asked for first, so that a missing sender ends the call before any calldata is built.
    const auto& sender = client_.require_sender();
    auto call = chain::calls::mark_public(order_id, key);
    const auto receipt = co_await sender->send_and_wait(client_.market(), std::move(call.calldata), 0);
    co_return chain::hash_text(receipt.transaction_hash);
  }

 private:
  chain::ChainClient client_;
};

}  // namespace

std::shared_ptr<const PublicReadChain> make_public_read_chain(chain::ChainClient client) {
  return std::make_shared<ChainPublicRead>(std::move(client));
}

}  // namespace vortan::features::public_read
