// The node's one gateway to the rollup: the chain settings, one shared JSON-RPC provider and,
// optionally, the wallet sender that signs. Reads go straight to the endpoint; contract writes are
// encoded here and handed to the sender. Cheap to copy (the provider and the sender are shared);
// immutable, so copies may be used from any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chain/calls.hpp"
#include "chain/rpc.hpp"
#include "chain/sender.hpp"
#include "chain/types.hpp"
#include "store/config/config.hpp"

namespace vortan::chain {

class ChainClient {
 public:
  ChainClient(config::ChainConfig settings, RpcClient provider);

  // The same client whose reads go at `priority` (the sender's requests keep their own).
  ChainClient with_priority(RequestPriority priority) const;
  // The same client with `sender` in the sender slot.
  ChainClient with_sender(std::shared_ptr<const WalletSender> sender) const;
  // Throws NodeError::Coded with Locked "No wallet to sign the transaction: create, import or
  // connect one first." when no sender is attached, or when the attached one speaks for no wallet
  // (the zero address). A sender of a wallet that is locked passes; its sends fail on their own.
  const std::shared_ptr<const WalletSender>& require_sender() const;
  // False without a sender.
  runtime::Task<bool> confirms_in_browser() const;

  const config::ChainConfig& settings() const { return settings_; }
  std::uint64_t chain_id() const { return settings_.chain_id; }
  const Address& market() const { return settings_.market; }
  const Address& address_of(Contract contract) const;
  const RpcClient& provider() const { return provider_; }

  // Reads; every failure is a NodeError::Chain with the failure's text.
  runtime::Task<std::uint64_t> block_number() const;
  // Every log of the market contract in blocks from..to, both included, in the endpoint's order.
  runtime::Task<std::vector<Log>> logs(std::uint64_t from, std::uint64_t to) const;
  runtime::Task<std::vector<Log>> logs(const LogFilter& filter) const;
  // The block's timestamp in seconds; "Block {n} not found." when the endpoint has no such block.
  runtime::Task<std::uint64_t> block_time(std::uint64_t block) const;
  // The latest block's number and hash; "Could not read the latest block." when none comes.
  runtime::Task<BlockHead> latest_block() const;
  runtime::Task<U256> eth_balance(Address account) const;
  runtime::Task<U128> gas_price() const;
  runtime::Task<std::uint64_t> estimate_gas(Address from, Address to, U256 value, Bytes data) const;
  // eth_call of a contract read at the latest block, with `from` only when given.
  template <class R>
  runtime::Task<R> read(Read<R> call, std::optional<Address> from = std::nullopt) const;
  // Many reads through JSON-RPC batches that adapt to the endpoint (eth::call_all): the first
  // batch of at most `batch` calls, 1 for single requests only. Results in the order of `calls`;
  // the first failure fails them all.
  template <class R>
  runtime::Task<std::vector<R>> read_all(std::vector<Read<R>> calls, std::size_t batch) const;
  // None while the transaction is not mined or unknown; the status is not looked at.
  runtime::Task<std::optional<Receipt>> receipt(Hash transaction_hash) const;

  // Writes through the sender, value 0; the sender's errors pass through unchanged.
  runtime::Task<Receipt> send_call(MarketCall call) const;
  // The same through the sender's planned send.
  runtime::Task<Receipt> send_call(MarketCall call, SendPlan plan) const;
  // The hash as "0x" and 64 lower-case hex digits, without waiting for inclusion.
  runtime::Task<std::string> submit_call(MarketCall call) const;
  // The same through the sender's planned send (its note before the hand-over, a fixed nonce).
  runtime::Task<std::string> submit_call(MarketCall call, SendPlan plan) const;
  // Whether a mined transaction of `account` already holds `nonce`: a transaction of that nonce
  // that has no receipt can then never be mined.
  runtime::Task<bool> nonce_used(Address account, std::uint64_t nonce) const;
  // The nonce the account's next transaction takes, its transactions in the endpoint's pool counted.
  runtime::Task<std::uint64_t> next_nonce(Address account) const;
  // Whether the endpoint knows the transaction, in its pool or mined.
  runtime::Task<bool> transaction_known(Hash transaction_hash) const;
  // The nonce of a transaction of `account` that the endpoint knows, pending or mined; none for one
  // it does not know or that another account sent.
  runtime::Task<std::optional<std::uint64_t>> transaction_nonce(Address account, Hash transaction_hash) const;
  // Approves the market for 2^256 - 1 USDG when its allowance from the sender is below `amount`;
  // sends nothing otherwise.
  runtime::Task<void> ensure_allowance(U256 amount) const;

 private:
  runtime::Task<Bytes> call_contract(Contract contract, Bytes calldata, std::optional<Address> from) const;
  runtime::Task<std::vector<Bytes>> call_contracts(std::vector<std::pair<Contract, Bytes>> calls,
                                                   std::size_t batch) const;

  config::ChainConfig settings_;
  RpcClient provider_;
  std::shared_ptr<const WalletSender> sender_;
};

// The client for the settings' `rpc_url` at the settings' pace (config::requests_per_s, counted as
// `rate_counts_calls` says), with no sender. Sends nothing: neither reachability nor the chain id
// is tested. Throws NodeError::Config "Invalid RPC URL: {reason}.".
ChainClient connect_provider(const config::ChainConfig& settings, RpcOptions options = {});

template <class R>
runtime::Task<R> ChainClient::read(Read<R> call, std::optional<Address> from) const {
  const auto data = co_await call_contract(call.contract, std::move(call.calldata), from);
  co_return decode_result(call, data);
}

template <class R>
runtime::Task<std::vector<R>> ChainClient::read_all(std::vector<Read<R>> calls, std::size_t batch) const {
  std::vector<std::pair<Contract, Bytes>> targets;
  targets.reserve(calls.size());
  for (auto& call : calls) targets.emplace_back(call.contract, std::move(call.calldata));
  const auto data = co_await call_contracts(std::move(targets), batch);
  std::vector<R> results;
  results.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) results.push_back(decode_result(calls[i], data[i]));
  co_return results;
}

}  // namespace vortan::chain
