/*
 * Puts the chain settings and a JSON-RPC provider behind one object that answers chain queries and
 * hands contract calls to a wallet sender. Queries go through the eth functions, and a missing
 * block becomes a NodeError here. Calls that change the chain first pass require_sender, so they
 * fail before anything is sent when there is nobody to sign. The with_ methods return changed
 * copies and leave the object they are called on as it was.
 */
#include "chain/client.hpp"

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "chain/eth.hpp"

namespace vortan::chain {

using runtime::Task;

ChainClient::ChainClient(config::ChainConfig settings, RpcClient provider)
    : settings_(std::move(settings)), provider_(std::move(provider)) {}

ChainClient connect_provider(const config::ChainConfig& settings, RpcOptions options) {
  // The pace comes from the settings: both fields are overwritten in the caller's options, whose
  // other fields go to the provider as given.
  options.requests_per_s = config::requests_per_s(settings);
  options.counts_calls = settings.rate_counts_calls;
  return ChainClient(settings, RpcClient::open(settings.rpc_url, options));
}

ChainClient ChainClient::with_priority(RequestPriority priority) const {
  ChainClient client = *this;
  client.provider_ = provider_.with_priority(priority);
  return client;
}

ChainClient ChainClient::with_sender(std::shared_ptr<const WalletSender> sender) const {
  ChainClient client = *this;
  client.sender_ = std::move(sender);
  return client;
}

// Returns a reference to the member, so it lasts as long as this client; the send methods copy the
// pointer, which keeps the sender alive across their awaits.
const std::shared_ptr<const WalletSender>& ChainClient::require_sender() const {
  // The node's own sender stays attached for the whole run; while it speaks for no wallet (its
  // address is the zero address) there is nobody to sign, as without a sender.
  if (!sender_ || sender_->address().is_zero()) {
    throw NodeError::coded(std::string(sentence::kNoWalletToSign), ErrorCode::Locked);
  }
  return sender_;
}

Task<bool> ChainClient::confirms_in_browser() const {
  // Unlike require_sender, this tests just for an empty slot; a sender with the zero address is
  // still asked.
  if (!sender_) co_return false;
  co_return co_await sender_->confirms_in_browser();
}

const Address& ChainClient::address_of(Contract contract) const {
  return contract == Contract::Market ? settings_.market : settings_.usdg;
}

Task<std::uint64_t> ChainClient::block_number() const { return eth::block_number(provider_); }

Task<std::vector<Log>> ChainClient::logs(std::uint64_t from, std::uint64_t to) const {
  LogFilter filter;
  filter.address = settings_.market;
  filter.from_block = from;
  filter.to_block = to;
  co_return co_await eth::get_logs(provider_, filter);
}

// Not a coroutine of its own: the filter travels on by reference, so it must live until the
// returned task has finished.
Task<std::vector<Log>> ChainClient::logs(const LogFilter& filter) const { return eth::get_logs(provider_, filter); }

Task<std::uint64_t> ChainClient::block_time(std::uint64_t block) const {
  const auto timestamp = co_await eth::block_timestamp(provider_, block);
  if (!timestamp) throw NodeError::chain(sentence::fill(sentence::kBlockNotFound, {std::to_string(block)}));
  co_return *timestamp;
}

Task<BlockHead> ChainClient::latest_block() const {
  const auto head = co_await eth::latest_block(provider_);
  if (!head) throw NodeError::chain(std::string(sentence::kNoLatestBlock));
  co_return *head;
}

// Awaiting here, instead of returning the inner task, keeps account in this coroutine's frame
// while eth::balance holds a reference to it.
Task<U256> ChainClient::eth_balance(Address account) const { co_return co_await eth::balance(provider_, account); }

Task<U128> ChainClient::gas_price() const { return eth::gas_price(provider_); }

Task<std::uint64_t> ChainClient::estimate_gas(Address from, Address to, U256 value, Bytes data) const {
  const eth::CallRequest request{from, to, value, std::move(data)};
  co_return co_await eth::estimate_gas(provider_, request);
}

Task<Bytes> ChainClient::call_contract(Contract contract, Bytes calldata, std::optional<Address> from) const {
  const eth::CallRequest request{from, address_of(contract), std::nullopt, std::move(calldata)};
  co_return co_await eth::call(provider_, request);
}

Task<std::vector<Bytes>> ChainClient::call_contracts(std::vector<std::pair<Contract, Bytes>> calls,
                                                    std::size_t batch) const {
  std::vector<eth::CallRequest> requests;
  requests.reserve(calls.size());
  for (auto& [contract, calldata] : calls) {
    // Pushed in the order of calls, which call_all keeps in its results; read_all relies on it to
    // decode answer i with call i.
    requests.push_back(eth::CallRequest{std::nullopt, address_of(contract), std::nullopt, std::move(calldata)});
  }
  co_return co_await eth::call_all(provider_, std::move(requests), batch);
}

Task<std::optional<Receipt>> ChainClient::receipt(Hash transaction_hash) const {
  co_return co_await eth::transaction_receipt(provider_, transaction_hash);
}

Task<Receipt> ChainClient::send_call(MarketCall call) const {
  const auto sender = require_sender();
  co_return co_await sender->send_and_wait(settings_.market, std::move(call.calldata), U256(0));
}

Task<Receipt> ChainClient::send_call(MarketCall call, SendPlan plan) const {
  const auto sender = require_sender();
  co_return co_await sender->send_and_wait_planned(settings_.market, std::move(call.calldata), U256(0),
                                                   std::move(plan));
}

Task<std::string> ChainClient::submit_call(MarketCall call) const {
  const auto sender = require_sender();
  const auto hash = co_await sender->send(settings_.market, std::move(call.calldata), U256(0));
  co_return hash_text(hash);
}

Task<std::string> ChainClient::submit_call(MarketCall call, SendPlan plan) const {
  const auto sender = require_sender();
  const auto hash = co_await sender->send_planned(settings_.market, std::move(call.calldata), U256(0), std::move(plan));
  co_return hash_text(hash);
}

Task<bool> ChainClient::nonce_used(Address account, std::uint64_t nonce) const {
  // Nonces start at 0, so a count of 5 means that 0 to 4 are used: nonce 4 gives 5 > 4, true, and
  // nonce 5 gives 5 > 5, false.
  co_return co_await eth::mined_transaction_count(provider_, account) > nonce;
}

Task<std::uint64_t> ChainClient::next_nonce(Address account) const {
  co_return co_await eth::pending_transaction_count(provider_, account);
}

Task<bool> ChainClient::transaction_known(Hash transaction_hash) const {
  co_return co_await eth::transaction_known(provider_, transaction_hash);
}

Task<std::optional<std::uint64_t>> ChainClient::transaction_nonce(Address account, Hash transaction_hash) const {
  const auto sent = co_await eth::sent_transaction(provider_, transaction_hash);
  // An unknown transaction and one from another account give the same empty answer, so a nonce is
  // not taken for the wrong account.
  if (!sent || sent->from != account) co_return std::nullopt;
  co_return sent->nonce;
}

Task<void> ChainClient::ensure_allowance(U256 amount) const {
  const auto sender = require_sender();
  const auto owner = sender->address();
  auto query = calls::allowance(owner, settings_.market);
  const auto allowed = co_await read(std::move(query));
  if (allowed >= amount) co_return;
  auto approval = calls::approve(settings_.market, kMaxU256);
  // The approval goes to the USDG contract, not to the market, and is awaited through
  // send_and_wait, so a caller that sends a market call next does so after the sender has returned
  // the receipt.
  co_await sender->send_and_wait(settings_.usdg, std::move(approval.calldata), U256(0));
}

}  // namespace vortan::chain
