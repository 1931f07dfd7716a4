/*
 * Turns each call on the proofs port into a contract call on the node's chain adapter. Reads await
 * the adapter's client and reshape the answer where the port wants another type: parallel arrays
 * become a list of slots, a 256-bit pool becomes 128 bits. Writes hand the built call to send_once
 * with the caller's business key and a kind string, and pass back the string it returns. Nothing
 * is cached between calls.
 */
#include "features/proofs/adapters/chain.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/error.hpp"

namespace vortan::features::proofs {
namespace {

// The methods are coroutines that reach the members through `this`, so the port must outlive every
// task it has handed out.
class ChainProofsPort final : public ProofsChain {
 public:
  ChainProofsPort(chain::ChainAdapter adapter, std::shared_ptr<const offers::OffersChain> slots)
      : adapter_(std::move(adapter)), slots_(std::move(slots)) {}

  chain::Address signer_address() const override { return adapter_.sender_address(); }

  runtime::Task<ChainTiming> timing() const override {
    // Filled by three reads, one after another: if one throws, the caller gets no timing at all,
    // not a half-filled one.
    ChainTiming timing;
    timing.genesis = co_await adapter_.client.read(chain::calls::genesis());
    timing.period_len = co_await adapter_.client.read(chain::calls::period_len());
    timing.window_len = co_await adapter_.client.read(chain::calls::window_len());
    co_return timing;
  }

  runtime::Task<core::Digest> period_seed(std::uint64_t period) const override {
    co_return co_await adapter_.client.read(chain::calls::period_seed(period));
  }

  runtime::Task<std::vector<DatasetSlot>> dataset_slots(chain::Address owner, chain::Address provider,
                                                        std::uint64_t period, std::uint64_t step) const override {
    const auto answer = co_await adapter_.client.read(chain::calls::dataset_slots(owner, provider, period, step));
    // Index i in both arrays describes one slot, so the shorter array sets the count: 3 order ids
    // with 2 slots give 2 entries, and the loop never reads past an end.
    const std::size_t count = std::min(answer.order_ids.size(), answer.slots.size());
    std::vector<DatasetSlot> dataset;
    dataset.reserve(count);
    for (std::size_t i = 0; i < count; ++i) dataset.push_back({answer.order_ids[i], answer.slots[i]});
    co_return dataset;
  }

  runtime::Task<bool> proven(chain::Address owner, chain::Address provider, std::uint64_t period,
                             std::uint64_t step) const override {
    co_return co_await adapter_.client.read(chain::calls::proven(owner, provider, period, step));
  }

  runtime::Task<std::optional<offers::ChainSlot>> get_slot(std::uint64_t order_id, std::uint32_t slot) const override {
    co_return co_await slots_->get_slot(order_id, slot);
  }

  runtime::Task<chain::U128> reward_pool(std::uint64_t order_id, std::uint64_t check) const override {
    const chain::U256 pool = co_await adapter_.client.read(chain::calls::reward_pool(order_id, check));
    // Must come before the narrowing cast: 2^128 - 1 still passes, while 2^128 throws instead of
    // reaching a type that cannot hold it.
    if (pool > chain::U256(std::numeric_limits<chain::U128>::max())) {
      throw NodeError::chain("The reward pool is too large.");
    }
    co_return static_cast<chain::U128>(pool);
  }

  // The business key is the caller's choice and is moved on as it came; nothing here builds or
  // checks it.
  runtime::Task<std::string> open_period(std::string business_key, std::uint64_t period) const override {
    co_return co_await adapter_.send_once(std::move(business_key), "open_period", chain::calls::open_period(period));
  }

  runtime::Task<std::string> submit_proof(std::string business_key, chain::Address owner, std::uint64_t period,
                                          std::uint64_t step, chain::Bytes proof, std::uint64_t receipt_points,
                                          chain::Bytes receipt_signature) const override {
    // `proof` and `receipt_signature` are taken by value, so they live in the coroutine frame
    // while the call is built and sent.
    auto call = chain::calls::submit_proof(owner, period, step, proof, receipt_points, receipt_signature);
    co_return co_await adapter_.send_once(std::move(business_key), "submit_proof", std::move(call));
  }

  runtime::Task<std::string> settle_rewards(std::string business_key, std::uint64_t order_id,
                                            std::uint64_t check) const override {
    co_return co_await adapter_.send_once(std::move(business_key), "settle_rewards",
                                          chain::calls::settle_rewards(order_id, check));
  }

  runtime::Task<std::string> withdraw_collateral(std::string business_key, std::uint64_t order_id,
                                                 std::uint32_t slot) const override {
    co_return co_await adapter_.send_once(std::move(business_key), "withdraw_collateral",
                                          chain::calls::withdraw_collateral(order_id, slot));
  }

  // Names the provider explicitly, unlike submit_proof, whose call carries the owner, period and
  // step but no provider.
  runtime::Task<std::string> report_missed_proof(std::string business_key, chain::Address owner,
                                                 chain::Address provider, std::uint64_t period,
                                                 std::uint64_t step) const override {
    co_return co_await adapter_.send_once(std::move(business_key), "report_missed_proof",
                                          chain::calls::report_missed_proof(owner, provider, period, step));
  }

 private:
  chain::ChainAdapter adapter_;
  std::shared_ptr<const offers::OffersChain> slots_;
};

}  // namespace

// `slots` must not be null, since get_slot dereferences it without a check. The port shares its
// ownership, so the caller may drop its own pointer.
std::shared_ptr<const ProofsChain> make_proofs_chain(chain::ChainAdapter adapter,
                                                     std::shared_ptr<const offers::OffersChain> slots) {
  return std::make_shared<ChainProofsPort>(std::move(adapter), std::move(slots));
}

}  // namespace vortan::features::proofs
