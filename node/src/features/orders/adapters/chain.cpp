/*
 * Turns the order service's requests into market calls, account reads and receipt lookups on the
 * chain client. Every placement is encoded by the same helper, whether it is sent and awaited,
 * handed over for its hash alone, or only estimated, so all paths carry the same call data. A
 * placement's outcome is read back from its receipt, where the market's log supplies the order id.
 * The port keeps no state besides the adapter, so a caller that sends without waiting must hold on
 * to the returned hash and ask for the status with it later.
 */
#include "features/orders/adapters/chain.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "base/hex.hpp"
#include "chain/calls.hpp"
#include "chain/events.hpp"

namespace vortan::features::orders {
namespace {

constexpr std::string_view kNoOrderPlaced = sentence::kNoOrderPlacedEvent;
// Gas of an approval and of a placement when the chain cannot estimate them.
constexpr std::uint64_t kApprovalGasFallback = 62'000;
// The fallback is linear in the slot count: ten slots give 10 * 68,000 + 258,000 = 938,000 gas.
constexpr std::uint64_t kPlacementGasBase = 258'000;
constexpr std::uint64_t kPlacementGasPerSlot = 68'000;

// A plain cast would keep only the low 128 bits and turn a huge amount into a small one, so
// anything larger becomes the 128-bit maximum.
chain::U128 saturate_128(const chain::U256& value) {
  const chain::U256 max = chain::U256(std::numeric_limits<chain::U128>::max());
  return value > max ? std::numeric_limits<chain::U128>::max() : static_cast<chain::U128>(value);
}

// The test subtracts from the maximum instead of adding first, so the check itself cannot wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t formula_gas(std::size_t slots) {
  const auto n = static_cast<std::uint64_t>(slots);
  // Dividing the room left above the base by the per-slot gas gives the largest count whose result
  // still fits in 64 bits; beyond it the maximum is returned.
  if (n > (std::numeric_limits<std::uint64_t>::max() - kPlacementGasBase) / kPlacementGasPerSlot) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return n * kPlacementGasPerSlot + kPlacementGasBase;
}

// "0x"/"0X" and exactly 64 hex digits of either case.
std::optional<chain::Hash> parse_tx_hash(std::string_view text) {
  // The prefix is optional: 64 bare digits are accepted as well. The length is checked after it is
  // removed, so it does not count towards the 64.
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.size() != 64) return std::nullopt;
  const auto bytes = hex::decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  chain::Hash hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

chain::Address account_of(std::string_view text) {
  const auto account = chain::Address::parse(text);
  if (!account) throw NodeError::invalid_input("Invalid account address.");
  return *account;
}

class ChainOrdersPort final : public OrdersChain {
 public:
  explicit ChainOrdersPort(chain::ChainAdapter adapter) : adapter_(std::move(adapter)) {}

  runtime::Task<std::uint64_t> period_len() const override {
    co_return co_await adapter_.client.read(chain::calls::period_len());
  }

  runtime::Task<std::string> owner_address() const override {
    const chain::Address address = adapter_.sender_address();
    // The node's own sender stays attached while the node has no wallet, and answers the zero
    // address then: no order can be this wallet's, and nothing can be signed.
    if (address == chain::Address{}) {
      throw NodeError::coded(std::string(sentence::kNoWalletToSign), ErrorCode::Locked);
    }
    co_return address.text();
  }

  runtime::Task<void> ensure_allowance(chain::U128 amount) const override {
    co_await adapter_.client.ensure_allowance(chain::U256(amount));
  }

  runtime::Task<PlacedOrderTx> place_order(PlaceOrderParams order) const override {
    auto call = place_order_call(order);
    const auto& sender = adapter_.client.require_sender();
    const auto receipt = co_await sender->send_and_wait(adapter_.client.market(), std::move(call.calldata), 0);
    const auto order_id = placed_order_id(receipt, adapter_.client.market());
    // Reaching this point means a receipt came back, so the error reports a transaction without a
    // usable event, not one that was never sent.
    if (!order_id) throw NodeError::chain(std::string(kNoOrderPlaced));
    co_return PlacedOrderTx{*order_id, chain::hash_text(receipt.transaction_hash)};
  }

  runtime::Task<std::string> send_place_order(PlaceOrderParams order) const override {
    auto call = place_order_call(order);
    adapter_.client.require_sender();
    co_return co_await adapter_.client.submit_call(std::move(call));
  }

  runtime::Task<std::string> send_place_order_noted(PlaceOrderParams order, NoteSent note) const override {
    // A default PlacementSend carries no choices of the caller's, which leaves one code path for
    // sends with a note.
    co_return co_await send_place_order_planned(std::move(order), std::move(note), PlacementSend{});
  }

  runtime::Task<std::string> send_place_order_planned(PlaceOrderParams order, NoteSent note,
                                                      PlacementSend how) const override {
    auto call = place_order_call(order);
    adapter_.client.require_sender();
    chain::SendPlan plan;
    // The callback owns the note, so it stays valid after this function's parameter is moved from.
    // It turns the hash into text, the form the order service uses, and passes the note's own
    // result back to the client.
    plan.before_hand_over = [note = std::move(note)](const chain::Hash& hash, std::optional<std::uint64_t> nonce) {
      return note(chain::hash_text(hash), nonce);
    };
    plan.nonce = how.nonce;
    plan.withdraw = std::move(how.withdraw);
    co_return co_await adapter_.client.submit_call(std::move(call), std::move(plan));
  }

  runtime::Task<std::optional<std::uint64_t>> head_block() const override {
    co_return co_await adapter_.client.block_number();
  }

  runtime::Task<std::optional<std::uint64_t>> transaction_nonce(std::string tx_hash) const override {
    const auto hash = parse_tx_hash(tx_hash);
    // Malformed text is rejected before the client is asked, so a bad hash is an input error and
    // not mistaken for an unknown transaction.
    if (!hash) throw NodeError::invalid_input("Invalid transaction hash.");
    co_return co_await adapter_.client.transaction_nonce(adapter_.sender_address(), *hash);
  }

  runtime::Task<bool> nonce_used(std::string account, std::uint64_t nonce) const override {
    co_return co_await adapter_.client.nonce_used(account_of(account), nonce);
  }

  runtime::Task<std::optional<std::uint64_t>> next_nonce(std::string account) const override {
    co_return co_await adapter_.client.next_nonce(account_of(account));
  }

  runtime::Task<PlacementStatus> placement_status(std::string tx_hash) const override {
    const auto hash = parse_tx_hash(tx_hash);
    if (!hash) throw NodeError::invalid_input("Invalid transaction hash.");
    const auto receipt = co_await adapter_.client.receipt(*hash);
    if (!receipt) co_return PlacementPending{};
    // Checked before the logs, because a reverted transaction leaves none and would otherwise end
    // in the missing-event error. A receipt without a status field goes on to the logs, which then
    // decide.
    if (receipt->status && *receipt->status == 0) co_return PlacementReverted{.mined = true};
    const auto order_id = placed_order_id(*receipt, adapter_.client.market());
    if (!order_id) throw NodeError::chain(std::string(kNoOrderPlaced));
    co_return PlacementPlaced{*order_id};
  }

  // Sent on every call rather than once per order through the outbox: a cancellation that finds
  // nothing left to cancel is the market's refusal, not the success of an earlier one.
  runtime::Task<std::string> cancel_order_on_chain(std::uint64_t order_id) const override {
    auto call = chain::calls::cancel_order(order_id);
    const auto receipt = co_await adapter_.client.send_call(std::move(call));
    co_return chain::hash_text(receipt.transaction_hash);
  }

  // The fee covers approval and placement together, while the gas figure returned is the
  // placement's alone. With an approval at its fallback and ten slots by the formula, 62,000 +
  // 938,000 = 1,000,000 gas is multiplied by the gas price. A failed gas price read fails the
  // whole estimate; later failures fall back to fixed figures.
  runtime::Task<PlacementEstimate> estimate_placement(const PlaceOrderParams& order,
                                                      chain::U128 amount) const override {
    const chain::U128 gas_price = co_await adapter_.client.gas_price();
    std::optional<chain::Address> owner;
    try {
      owner = adapter_.sender_address();
    } catch (const NodeError&) {
      // Without a wallet the estimate assumes an approval and the formula's placement gas.
    }
    bool approval_needed = true;
    if (owner) {
      try {
        const chain::U256 allowed =
            co_await adapter_.client.read(chain::calls::allowance(*owner, adapter_.client.market()));
        // An allowance equal to the amount is enough, so only a strictly smaller one adds the
        // approval's gas.
        approval_needed = allowed < chain::U256(amount);
      } catch (const NodeError&) {
        // An allowance that cannot be read is taken as too small.
      }
    }
    std::uint64_t approval_gas = 0;
    if (approval_needed) {
      approval_gas = kApprovalGasFallback;
      if (owner) {
        try {
          auto approval = chain::calls::approve(adapter_.client.market(), chain::kMaxU256);
          approval_gas = co_await adapter_.client.estimate_gas(*owner, adapter_.client.settings().usdg, 0,
                                                               std::move(approval.calldata));
        } catch (const NodeError&) {
          approval_gas = kApprovalGasFallback;
        }
      }
    }
    std::uint64_t placement_gas = formula_gas(order.roots.size());
    // Gas estimation runs the call against the current state, where a placement still lacking its
    // allowance would fail; the formula stands in until the approval is there.
    if (owner && !approval_needed) {
      try {
        auto call = place_order_call(order);
        placement_gas =
            co_await adapter_.client.estimate_gas(*owner, adapter_.client.market(), 0, std::move(call.calldata));
      } catch (const NodeError&) {
        placement_gas = formula_gas(order.roots.size());
      }
    }
    const std::uint64_t total_gas = saturating_add(approval_gas, placement_gas);
    // A 64-bit gas count times a 128-bit price needs at most 192 bits, so the product cannot
    // overflow before it is saturated.
    const chain::U256 fee = chain::U256(total_gas) * chain::U256(gas_price);
    co_return PlacementEstimate{placement_gas, saturate_128(fee)};
  }

  runtime::Task<WalletBalances> wallet_balances() const override {
    const chain::Address owner = adapter_.sender_address();
    const chain::U256 usdg = co_await adapter_.client.read(chain::calls::balance_of(owner));
    const chain::U256 eth = co_await adapter_.client.eth_balance(owner);
    // A balance above 128 bits is reported as the maximum, not wrapped to a smaller one.
    co_return WalletBalances{saturate_128(usdg), saturate_128(eth)};
  }

  runtime::Task<bool> confirms_in_browser() const override { co_return co_await adapter_.client.confirms_in_browser(); }

 private:
  chain::ChainAdapter adapter_;
};

}  // namespace

chain::MarketCall place_order_call(const PlaceOrderParams& order) {
  return chain::calls::place_order(chain::U256(order.price), order.duration, order.shard_bytes, order.k, order.roots,
                                   order.leaf_counts, order.manifest);
}

std::optional<std::uint64_t> placed_order_id(const chain::Receipt& receipt, const chain::Address& market) {
  for (const auto& log : receipt.logs) {
    // Any contract can emit a log with the same topics and data, so the emitter is compared before
    // decoding; otherwise another contract's event could supply the order id.
    if (log.address != market) continue;
    try {
      const auto placed = chain::events::decode_log<chain::events::OrderPlaced>(log.topics, log.data);
      return placed.order_id;
    } catch (const chain::abi::DecodeError&) {
      // Not this event, or not well formed: the next log may be.
    }
  }
  // Both callers in the port turn this into a chain error, so a missing event is never taken for a
  // placed order.
  return std::nullopt;
}

std::shared_ptr<const OrdersChain> make_orders_chain(chain::ChainAdapter adapter) {
  return std::make_shared<ChainOrdersPort>(std::move(adapter));
}

}  // namespace vortan::features::orders
