#include "features/wallet/sender.hpp"

#include "shared/error.hpp"

namespace vortan::features::wallet::sender {

using integrations::chain::Address;
using integrations::chain::Bytes;
using integrations::chain::Hash;
using integrations::chain::Receipt;
using integrations::chain::U256;
using integrations::chain::WalletSender;

namespace {

NodeError locked() { return NodeError::coded("The wallet is locked or not connected.", ErrorCode::Locked); }

// The browser wallet's sender when the wallet state has an address and one is attached.
std::shared_ptr<const WalletSender> browser_sender(const WalletState& state) {
  if (!state.address()) return nullptr;
  return state.browser_sender();
}

}  // namespace

integrations::chain::SigningConnection signing_connection(std::string_view rpc_url, const LocalSigner& signer,
                                                          integrations::chain::SigningOptions options) {
  return integrations::chain::SigningConnection::open(rpc_url, signer.key(), options);
}

LocalSender::LocalSender(config::ChainConfig settings, std::shared_ptr<WalletState> state,
                         integrations::chain::SigningOptions options)
    : settings_(std::move(settings)), state_(std::move(state)), options_(options) {}

Address LocalSender::address() const { return state_->address().value_or(Address{}); }

runtime::Task<Receipt> LocalSender::send_and_wait(Address to, Bytes data, U256 value) const {
  // The key is copied out and the lock released before any network work.
  if (auto signer = co_await service::unlocked_signer(*state_)) {
    const auto connection = signing_connection(settings_.rpc_url, *signer, options_);
    signer.reset();
    co_return co_await integrations::chain::send_and_confirm(connection, to, std::move(data), std::move(value));
  }
  if (const auto browser = browser_sender(*state_)) {
    co_return co_await browser->send_and_wait(to, std::move(data), std::move(value));
  }
  throw locked();
}

runtime::Task<Hash> LocalSender::send(Address to, Bytes data, U256 value) const {
  if (auto signer = co_await service::unlocked_signer(*state_)) {
    const auto connection = signing_connection(settings_.rpc_url, *signer, options_);
    signer.reset();
    co_return co_await integrations::chain::send_only(connection, to, std::move(data), std::move(value));
  }
  if (const auto browser = browser_sender(*state_)) {
    co_return co_await browser->send(to, std::move(data), std::move(value));
  }
  throw locked();
}

runtime::Task<bool> LocalSender::confirms_in_browser() const {
  if (co_await service::unlocked_signer(*state_)) co_return false;
  if (const auto browser = state_->browser_sender()) co_return co_await browser->confirms_in_browser();
  co_return false;
}

}  // namespace vortan::features::wallet::sender
