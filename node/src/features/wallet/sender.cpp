/*
 * Routes each transaction to whoever can sign it at that moment. A LocalSender method first asks
 * local_connection for a connection built on the unlocked in-node key; without one it falls back
 * to the browser wallet's sender, and without that it throws Locked. The choice is made afresh for
 * every call from the shared WalletState, so unlocking or switching wallets takes effect on the
 * next send. Small helper coroutines own the connection or sender until the transaction is done.
 */
#include "features/wallet/sender.hpp"

#include "base/error.hpp"
#include "base/sentences.hpp"

namespace vortan::features::wallet::sender {

using chain::Address;
using chain::Bytes;
using chain::Hash;
using chain::Receipt;
using chain::U256;
using chain::WalletSender;

namespace {

NodeError locked() { return NodeError::coded(std::string(sentence::kNoSigner), ErrorCode::Locked); }

// The browser wallet's sender when the wallet state has an address and one is attached; the
// Locked error otherwise.
std::shared_ptr<const WalletSender> browser_sender(const WalletState& state) {
  // An attached browser sender is ignored while no address is set, so nothing is sent for a wallet
  // the state does not know.
  auto sender = state.address() ? state.browser_sender() : nullptr;
  if (!sender) throw locked();
  return sender;
}

// The connection is owned by the coroutine, so it lives until the receipt (or the hash) is in.
runtime::Task<Receipt> confirm_locally(std::unique_ptr<chain::SigningConnection> connection, Address to,
                                       Bytes data, U256 value) {
  co_return co_await chain::send_and_confirm(*connection, to, std::move(data), std::move(value));
}

// Owns the connection as confirm_locally does, but finishes with the transaction's hash instead of
// its receipt.
runtime::Task<Hash> send_locally(std::unique_ptr<chain::SigningConnection> connection, Address to,
                                 Bytes data, U256 value) {
  co_return co_await chain::send_only(*connection, to, std::move(data), std::move(value));
}

// The browser sender's handle is held by the coroutine, so replacing the slot meanwhile does not
// end a call in progress.
runtime::Task<Receipt> confirm_in_browser(std::shared_ptr<const WalletSender> sender, Address to, Bytes data,
                                          U256 value) {
  co_return co_await sender->send_and_wait(to, std::move(data), std::move(value));
}

// The plan is taken by value and moved on, so the caller's copy need not outlive the send.
runtime::Task<Receipt> confirm_planned_locally(std::unique_ptr<chain::SigningConnection> connection, Address to,
                                              Bytes data, U256 value, chain::SendPlan plan) {
  co_return co_await chain::send_and_confirm(*connection, to, std::move(data), std::move(value), std::move(plan));
}

// Holds a share of the sender for the whole wait, as confirm_in_browser does.
runtime::Task<Receipt> confirm_planned_in_browser(std::shared_ptr<const WalletSender> sender, Address to, Bytes data,
                                                  U256 value, chain::SendPlan plan) {
  co_return co_await sender->send_and_wait_planned(to, std::move(data), std::move(value), std::move(plan));
}

runtime::Task<Hash> send_planned_locally(std::unique_ptr<chain::SigningConnection> connection, Address to,
                                         Bytes data, U256 value, chain::SendPlan plan) {
  co_return co_await chain::send_only(*connection, to, std::move(data), std::move(value), std::move(plan));
}

runtime::Task<Hash> send_planned_in_browser(std::shared_ptr<const WalletSender> sender, Address to, Bytes data,
                                            U256 value, chain::SendPlan plan) {
  co_return co_await sender->send_planned(to, std::move(data), std::move(value), std::move(plan));
}

runtime::Task<Hash> send_in_browser(std::shared_ptr<const WalletSender> sender, Address to, Bytes data, U256 value) {
  co_return co_await sender->send(to, std::move(data), std::move(value));
}

}  // namespace

// Takes the request rate from the same settings as the URL and chain id, so a signing connection
// keeps to the configured limit.
chain::SigningConnection signing_connection(const config::ChainConfig& settings, const LocalSigner& signer,
                                            chain::SigningOptions options) {
  chain::RpcOptions rpc;
  rpc.requests_per_s = config::requests_per_s(settings);
  return chain::SigningConnection::open(settings.rpc_url, signer.key(), settings.chain_id, options, rpc);
}

LocalSender::LocalSender(config::ChainConfig settings, std::shared_ptr<WalletState> state,
                         chain::SigningOptions options)
    : settings_(std::move(settings)), state_(std::move(state)), options_(options) {}

Address LocalSender::address() const { return state_->address().value_or(Address{}); }

// The in-node key takes precedence: the browser wallet is considered only when local_connection
// gives null, even if both are present.
runtime::Task<Receipt> LocalSender::send_and_wait(Address to, Bytes data, U256 value) const {
  auto connection = co_await local_connection();
  // Only the chosen branch is evaluated, so data and value are moved once and browser_sender
  // cannot throw Locked while a local key is there. Both helpers return the same task type, which
  // lets one expression choose between them.
  auto sending = connection ? confirm_locally(std::move(connection), to, std::move(data), std::move(value))
                            : confirm_in_browser(browser_sender(*state_), to, std::move(data), std::move(value));
  co_return co_await std::move(sending);
}

// Same choice as send_and_wait, but the result is the hash, so the caller has to follow the
// transaction itself if it needs the receipt.
runtime::Task<Hash> LocalSender::send(Address to, Bytes data, U256 value) const {
  auto connection = co_await local_connection();
  auto sending = connection ? send_locally(std::move(connection), to, std::move(data), std::move(value))
                            : send_in_browser(browser_sender(*state_), to, std::move(data), std::move(value));
  co_return co_await std::move(sending);
}

// The plan goes to whichever side signs; the choice between key and browser is the one made in
// send.
runtime::Task<Hash> LocalSender::send_planned(Address to, Bytes data, U256 value, chain::SendPlan plan) const {
  auto connection = co_await local_connection();
  auto sending = connection ? send_planned_locally(std::move(connection), to, std::move(data), std::move(value),
                                                   std::move(plan))
                            : send_planned_in_browser(browser_sender(*state_), to, std::move(data), std::move(value),
                                                      std::move(plan));
  co_return co_await std::move(sending);
}

runtime::Task<Receipt> LocalSender::send_and_wait_planned(Address to, Bytes data, U256 value,
                                                          chain::SendPlan plan) const {
  auto connection = co_await local_connection();
  // The connection, data and plan move into the helper's parameters, so they stay alive while this
  // coroutine is suspended on it.
  auto sending = connection ? confirm_planned_locally(std::move(connection), to, std::move(data), std::move(value),
                                                      std::move(plan))
                            : confirm_planned_in_browser(browser_sender(*state_), to, std::move(data),
                                                         std::move(value), std::move(plan));
  co_return co_await std::move(sending);
}

runtime::Task<bool> LocalSender::confirms_in_browser() const {
  // Tests the key first, in the same precedence as the sends: with an unlocked in-node key the
  // answer is false even if a browser sender is attached.
  const bool unlocked = (co_await service::unlocked_signer(*state_)).has_value();
  const auto browser = state_->browser_sender();
  if (unlocked || !browser) co_return false;
  // Being attached is not enough for true; the browser sender gives the final answer. The local
  // handle keeps it alive during the wait.
  co_return co_await browser->confirms_in_browser();
}

// Null means only that no key is unlocked, which the callers take as the cue to try the browser. A
// connection that cannot be opened throws instead, so a bad RPC URL does not divert a transaction
// to the browser wallet.
runtime::Task<std::unique_ptr<chain::SigningConnection>> LocalSender::local_connection() const {
  // A copy of the key: the slot's lock is released before any network work.
  const auto signer = co_await service::unlocked_signer(*state_);
  if (!signer) co_return nullptr;
  // A fresh connection for each call, so concurrent sends share none, and a key locked or replaced
  // later does not alter one already opened.
  co_return std::make_unique<chain::SigningConnection>(
      signing_connection(settings_, *signer, options_));
}

}  // namespace vortan::features::wallet::sender
