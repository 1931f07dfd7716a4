// What the storage orders need from outside: the market contract and the USDG token (read, priced
// and written through the wallet's sender), and the peer endpoint that carries a shard to its
// provider. Implementations are safe to call from several tasks at once and keep no state between
// calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime/cancel.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/wake_signal.hpp"
#include "chain/types.hpp"
#include "net/wire.hpp"

namespace vortan::features::orders {

// One order as the market's place-order call takes it.
struct PlaceOrderParams {
  chain::U128 price = 0;
  std::uint64_t duration = 0;  // periods
  std::uint64_t shard_bytes = 0;
  std::uint32_t k = 0;
  std::vector<chain::Hash> roots;  // one per slot: n of them
  std::vector<std::uint64_t> leaf_counts;
  std::vector<std::uint8_t> manifest;
};

struct PlacementEstimate {
  std::uint64_t placement_gas = 0;  // the place-order transaction alone
  chain::U128 fee = 0;              // wei: the whole placement, a needed approval included
};

// What became of a placement transaction.
struct PlacementPending {
  friend bool operator==(const PlacementPending&, const PlacementPending&) = default;
};
struct PlacementReverted {
  // Mined and reverted, its gas paid; else it can no longer be mined (its nonce taken by another).
  bool mined = false;
  friend bool operator==(const PlacementReverted&, const PlacementReverted&) = default;
};
struct PlacementPlaced {
  std::uint64_t order_id = 0;
  friend bool operator==(const PlacementPlaced&, const PlacementPlaced&) = default;
};
using PlacementStatus = std::variant<PlacementPending, PlacementReverted, PlacementPlaced>;

struct PlacedOrderTx {
  std::uint64_t order_id = 0;
  std::string tx_hash;
};

// How a placement transaction goes out beyond its note.
struct PlacementSend {
  // The nonce of an earlier placement transaction of the same order that the endpoint lost: the
  // new one replaces it, so that at most one of the two can be mined.
  std::optional<std::uint64_t> nonce;
  // A browser wallet's confirmation is no longer offered once it fires, but a hash the user
  // already got is still noted and returned.
  std::optional<runtime::CancelToken> withdraw;
};

struct WalletBalances {
  chain::U128 usdg = 0;  // token base units
  chain::U128 eth = 0;   // wei
};

class OrdersChain {
 public:
  virtual ~OrdersChain() = default;

  // The market's period length in seconds; Chain with the failure's text.
  virtual runtime::Task<std::uint64_t> period_len() const = 0;
  // The wallet sender's address, "0x" and 40 lower-case hex digits; Locked "No wallet to sign the
  // transaction: create, import or connect one first." without a sender.
  virtual runtime::Task<std::string> owner_address() const = 0;
  // The network fee of placing the order and, when the allowance does not cover `amount`, of the
  // approval before it. Sends nothing; Chain only when the gas price cannot be read.
  virtual runtime::Task<PlacementEstimate> estimate_placement(const PlaceOrderParams& order,
                                                              chain::U128 amount) const = 0;
  // Approves the market for every USDG of the wallet when its allowance is below `amount`.
  virtual runtime::Task<void> ensure_allowance(chain::U128 amount) const = 0;
  // Places the order and waits for its receipt. The sender's errors pass through unchanged.
  virtual runtime::Task<PlacedOrderTx> place_order(PlaceOrderParams order) const = 0;
  // Hands the place-order transaction to the network (or the browser wallet) without waiting;
  // its hash as "0x" and 64 lower-case hex digits. The order is taken by value: the task may start
  // after the caller's expression has ended.
  virtual runtime::Task<std::string> send_place_order(PlaceOrderParams order) const = 0;
  // Told a placement's hash and nonce before the endpoint sees it (the nonce none when the wallet
  // chose it); a failure stops the send.
  using NoteSent = std::function<runtime::Task<void>(std::string tx_hash, std::optional<std::uint64_t> nonce)>;
  // send_place_order with the note awaited before the hand-over. A port that cannot note first
  // notes the hash as soon as it has it.
  virtual runtime::Task<std::string> send_place_order_noted(PlaceOrderParams order, NoteSent note) const;
  // send_place_order_noted as `how` says. A port that cannot replace refuses a nonce with Chain
  // "This wallet cannot replace a transaction." and ignores the withdraw token.
  virtual runtime::Task<std::string> send_place_order_planned(PlaceOrderParams order, NoteSent note,
                                                              PlacementSend how) const;
  // The nonce of the wallet's transaction `tx_hash` while the endpoint knows it, pending or mined;
  // none when it does not (never seen, or lost) or the port cannot tell.
  virtual runtime::Task<std::optional<std::uint64_t>> transaction_nonce(std::string tx_hash) const;
  // The number of the chain's latest block; none when the port cannot tell.
  virtual runtime::Task<std::optional<std::uint64_t>> head_block() const;
  // Whether a mined transaction of `account` holds `nonce`, so that another transaction of that
  // nonce without a receipt can never be mined; false when the port cannot tell.
  virtual runtime::Task<bool> nonce_used(std::string account, std::uint64_t nonce) const;
  // The nonce the next transaction of `account` takes, those waiting in the endpoint's pool
  // counted; none when the port cannot tell.
  virtual runtime::Task<std::optional<std::uint64_t>> next_nonce(std::string account) const;
  // One receipt lookup. InvalidInput "Invalid transaction hash." before anything is asked; Chain
  // for a failed lookup and "The order transaction has no OrderPlaced event.".
  virtual runtime::Task<PlacementStatus> placement_status(std::string tx_hash) const = 0;
  // Cancels the order's unmatched slots and waits for the receipt; its transaction hash.
  virtual runtime::Task<std::string> cancel_order_on_chain(std::uint64_t order_id) const = 0;
  // Balances of the wallet, each saturated to 128 bits.
  virtual runtime::Task<WalletBalances> wallet_balances() const = 0;
  // Whether the user confirms each transaction in the browser wallet; false without a wallet.
  virtual runtime::Task<bool> confirms_in_browser() const = 0;
};

// How far one send has come, as its sender tells it while it runs: the caller judges the pace
// from it, and from the moment the last byte went out waits only for the provider's answer.
struct SendProgress {
  // Set by the caller before the send: the provider was sent this shard before and may hold it
  // still, so the sender gives it a moment to refuse the put before the shard's bytes follow.
  bool asked_before = false;
  std::atomic<std::uint64_t> sent{0};  // shard bytes the stream has taken
  std::atomic<bool> finished{false};   // the provider acknowledged every byte and the request's end
  runtime::WakeSignal finished_signal;

  void moved(std::uint64_t bytes) { sent.fetch_add(bytes, std::memory_order_relaxed); }
  void finish() {
    finished.store(true, std::memory_order_release);
    finished_signal.notify();
  }
};

// Hands one shard file to a provider in a vortan/1 put exchange and returns its answer as it came
// (a refusal is a successful call with `ok` false), telling `progress` of every byte on its way.
// No time limit and no retry of its own.
class ShardSender {
 public:
  virtual ~ShardSender() = default;

  // Network for the endpoint text, the connection and the exchange; Io when the file does not
  // open; Storage "The shard is shorter than declared." when the file ends before `len` bytes.
  // Requires: `progress` outlives the call.
  virtual runtime::Task<net::wire::Response> send_shard(std::string endpoint, std::uint64_t order, std::uint32_t slot,
                                                        std::filesystem::path path, std::uint64_t len,
                                                        SendProgress& progress) const = 0;
};

}  // namespace vortan::features::orders
