/*
 * Implements the OffersChain port by turning each call into a contract read or an outbox write on
 * one chain adapter. Reads come back in the contract's own types and are converted to the
 * feature's structs, with 256-bit amounts narrowed on the way in and widened again on the way out.
 * Writes build the call first and then hand it to send_once with the caller's business key and a
 * kind name. Errors pass through to the caller, except that a slot read reverted with data becomes
 * an empty result.
 */
#include "features/offers/adapters/chain.hpp"

#include <limits>
#include <string>

#include "base/error.hpp"
#include "base/sentences.hpp"

namespace vortan::features::offers {
namespace {

// The contract's uint256 amounts in the 128 bits the node computes with.
U128 narrow_amount(const chain::U256& amount) {
  // Compared at 256 bits, before the cast can lose anything: 2^128 - 1 passes and 2^128 is
  // refused.
  if (amount > chain::U256(std::numeric_limits<U128>::max())) throw NodeError::chain("The amount is too large.");
  return static_cast<U128>(amount);
}

// A read that the contract refused with revert data: it does not know what was asked for.
bool reverted(const NodeError& error) {
  // chain_failure gives null for an error that carries no chain failure. A revert with empty data
  // does not count either, so it stays an error instead of passing for an unknown slot.
  const auto* failure = error.chain_failure();
  return failure != nullptr && failure->reason == ChainFailure::Reason::Reverted && !failure->revert_data.empty();
}

// Runs the read; none when the contract refused it with revert data.
template <class R>
runtime::Task<std::optional<R>> read_known(const chain::ChainClient& client, chain::Read<R> call) {
  // Set only for a revert with data; any other NodeError is rethrown, so that an endpoint failure
  // is never taken for a slot that does not exist.
  bool unknown = false;
  std::optional<R> value;
  try {
    value = co_await client.read(std::move(call));
  } catch (const NodeError& error) {
    if (!reverted(error)) throw;
    unknown = true;
  }
  if (unknown) co_return std::nullopt;
  co_return value;
}

// The methods that return tasks are member coroutines and reach adapter_ through `this`, so the
// port must outlive every task it has handed out.
class ChainOffersPort final : public OffersChain {
 public:
  explicit ChainOffersPort(chain::ChainAdapter adapter) : adapter_(std::move(adapter)) {}

  chain::Address provider_address() const override { return adapter_.sender_address(); }
  std::uint64_t chain_id() const override { return adapter_.client.chain_id(); }
  chain::Address market_address() const override { return adapter_.client.market(); }

  runtime::Task<std::uint64_t> period_len() const override {
    co_return co_await adapter_.client.read(chain::calls::period_len());
  }

  runtime::Task<ChainOffer> get_offer(chain::Address provider) const override {
    const auto offer = co_await adapter_.client.read(chain::calls::get_offer(provider));
    // The fields are filled by position, so their order must follow ChainOffer's declaration. Only
    // the price needs narrowing, and one too large fails the whole read.
    co_return ChainOffer{narrow_amount(offer.price), offer.capacity_bytes, offer.max_duration,
                         offer.tolerance_bps,        offer.auto_match,     offer.active,
                         offer.endpoint};
  }

  runtime::Task<std::optional<ChainSlot>> get_slot(std::uint64_t order_id, std::uint32_t slot) const override {
    // read_known takes the client by reference; that holds because the task is awaited right here,
    // while adapter_ is alive.
    const auto read = co_await read_known(adapter_.client, chain::calls::get_slot(order_id, slot));
    if (!read) co_return std::nullopt;
    // Also filled by position. A collateral above 128 bits throws here and does not read as an
    // unknown slot.
    co_return ChainSlot{read->root,         read->leaf_count,       read->provider,
                        slot_status_of_byte(read->status), narrow_amount(read->collateral), read->first_period,
                        read->last_proof_period, read->last_miss_period};
  }

  runtime::Task<LatestBlock> latest_block() const override {
    const auto head = co_await adapter_.client.latest_block();
    co_return LatestBlock{head.number, head.hash};
  }

  runtime::Task<void> ensure_collateral(U128 amount) const override {
    // Asked for before any read, so that without a wallet sender the check ends before it reaches
    // the chain.
    const chain::Address wallet = adapter_.sender_address();
    const chain::U256 balance = co_await adapter_.client.read(chain::calls::balance_of(wallet));
    // The amount is widened rather than the balance narrowed, so a balance above 128 bits still
    // compares correctly. An exact match is enough: 100 against 100 passes, 99 does not.
    if (balance < chain::U256(amount)) {
      throw NodeError::coded(std::string(sentence::kNotEnoughUsdgForCollateral), ErrorCode::InsufficientFunds);
    }
    // Comes after the balance check because it may have to approve the market: a wallet that is
    // short of funds fails before that.
    co_await adapter_.client.ensure_allowance(chain::U256(amount));
  }

  runtime::Task<std::string> post_offer(std::string business_key, OfferInput terms,
                                        chain::Bytes endpoint) const override {
    // The endpoint's bytes are copied unchanged into the text the call takes; nothing here checks
    // that they are valid UTF-8.
    const std::string text(endpoint.begin(), endpoint.end());
    auto call = chain::calls::post_offer(chain::U256(terms.price), terms.capacity_bytes, terms.max_duration,
                                         terms.tolerance_bps, terms.auto_match, text);
    co_return co_await adapter_.send_once(std::move(business_key), "post_offer", std::move(call));
  }

  runtime::Task<std::string> withdraw_offer(std::string business_key) const override {
    auto call = chain::calls::withdraw_offer();
    co_return co_await adapter_.send_once(std::move(business_key), "withdraw_offer", std::move(call));
  }

  runtime::Task<std::string> match_slot(std::string business_key, MatchSlotCall match) const override {
    auto call = chain::calls::match_slot(match.order_id, match.slot, chain::U256(match.collateral),
                                         match.block_number, match.leaves, match.proof);
    co_return co_await adapter_.send_once(std::move(business_key), "match_slot", std::move(call));
  }

  // The key is taken by value, here and in the writes, so the coroutine owns its copy and a
  // caller's temporary may go before the task has run.
  runtime::Task<bool> write_pending(std::string business_key) const override {
    co_return co_await adapter_.write_pending(std::move(business_key));
  }

  runtime::Task<bool> write_confirmed(std::string business_key) const override {
    co_return co_await adapter_.write_confirmed(std::move(business_key));
  }

 private:
  chain::ChainAdapter adapter_;
};

}  // namespace

std::shared_ptr<const OffersChain> make_offers_chain(chain::ChainAdapter adapter) {
  return std::make_shared<ChainOffersPort>(std::move(adapter));
}

}  // namespace vortan::features::offers
