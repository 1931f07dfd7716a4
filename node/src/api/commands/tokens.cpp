/*
 * Builds token transfers and test mints from JSON, sends them through the chain client's sender
 * and reports what they cost. estimate_send and send_token share read_transfer, so the fee is
 * estimated for the same destination, value and data that would be sent. Both sending commands
 * wait for a receipt and then pass its hash to tx_outcome, which reads the receipt again to work
 * out the fee. Fees are gas times price through saturating_product, so an extreme product is
 * capped instead of wrapping.
 */
#include "api/commands/tokens.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "api/commands/request.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "chain/client.hpp"
#include "features/wallet/amounts.hpp"
#include "features/wallet/service.hpp"

namespace vortan::api::commands {
namespace {

using chain::U128;
using chain::U256;

// The chain settings' USDG address goes in with the request, so the transfer can be built without
// a call to the endpoint.
features::wallet::TokenTransfer read_transfer(const chain::ChainClient& chain, const nlohmann::json& req) {
  using features::wallet::SendReq;
  const auto request = read_request<SendReq>(req, "struct SendReq", json::required("token", &SendReq::token),
                                             json::required("to", &SendReq::to),
                                             json::required("amount", &SendReq::amount));
  return features::wallet::send_token_request(chain.settings().usdg, request);
}

struct FaucetUsdgReq {
  std::string amount;
};

// a × b in 128 bits, 2^128 - 1 when the product does not fit.
U128 saturating_product(U256 a, U256 b) {
  const U256 max = U256(std::numeric_limits<U128>::max());
  const U256 product = a * b;
  // Dividing the product by a gives b back unless the 256-bit multiplication wrapped; a is tested
  // first because zero cannot divide. An ordinary fee passes both tests: 21000 gas at 1000000000
  // wei gives 21000000000000.
  if ((a != 0 && product / a != b) || product > max) return std::numeric_limits<U128>::max();
  return static_cast<U128>(product);
}

// The wallet's address, known from the start also while an in-node wallet is locked.
runtime::Task<chain::Address> sending_address(features::wallet::WalletState& wallet) {
  if (const auto address = wallet.address()) co_return *address;
  throw features::wallet::service::no_wallet_error(ErrorCode::Locked);
}

}  // namespace

runtime::Task<nlohmann::json> estimate_send(features::wallet::WalletState& wallet, const chain::ChainClient& chain,
                                           const nlohmann::json& req) {
  const auto transfer = read_transfer(chain, req);
  const auto from = co_await sending_address(wallet);
  // The fixed gas is set first, so a failed estimate simply leaves it in place.
  std::uint64_t gas = transfer.fallback_gas;
  try {
    gas = co_await chain.estimate_gas(from, transfer.to, transfer.value, transfer.data);
  } catch (const NodeError&) {
    // A revert (a balance too small, for one) or an endpoint failure: the transfer's fixed gas.
  }
  // Unlike the gas estimate, the price has no fallback: an error here fails the command.
  const U128 price = co_await chain.gas_price();
  co_return nlohmann::json{{"gas", chain::amount_text(U256(saturating_product(gas, U256(price))))}};
}

runtime::Task<nlohmann::json> send_token(const chain::ChainClient& chain, const nlohmann::json& req) {
  auto transfer = read_transfer(chain, req);
  const auto& sender = chain.require_sender();
  // Only the call data is moved out; the destination and the value are still read from transfer in
  // the same call.
  const auto receipt = co_await sender->send_and_wait(transfer.to, std::move(transfer.data), transfer.value);
  std::string hash = chain::hash_text(receipt.transaction_hash);
  co_return co_await tx_outcome(std::move(hash), chain);
}

runtime::Task<nlohmann::json> faucet_usdg(features::wallet::WalletState& wallet, const chain::ChainClient& chain,
                                         const nlohmann::json& req) {
  const auto request = read_request<FaucetUsdgReq>(req, "struct R", json::required("amount", &FaucetUsdgReq::amount));
  const auto account = co_await sending_address(wallet);
  // The amount is parsed after the address is known and before the sender is asked for, which
  // fixes which error is reported when several apply.
  const U128 amount = features::wallet::parse_amount(request.amount, "amount");
  const auto& sender = chain.require_sender();
  auto data = features::wallet::mint_call(account, amount);
  // The mint is a call to the token contract and carries no ETH.
  const U256 nothing = 0;
  const auto receipt = co_await sender->send_and_wait(chain.settings().usdg, std::move(data), nothing);
  std::string hash = chain::hash_text(receipt.transaction_hash);
  co_return co_await tx_outcome(std::move(hash), chain);
}

// The hash text is taken by value, so it lives in the coroutine's frame across the wait; digits is
// a view into it and must not outlive it.
runtime::Task<nlohmann::json> tx_outcome(std::string hash_text, const chain::ChainClient& chain) {
  std::string gas_paid = "0";
  std::string_view digits = hash_text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  // A transaction hash is 32 bytes, thus 64 hex digits after the optional prefix. Text of another
  // length, or with digits that do not decode, skips the lookup and keeps the fee at "0".
  const auto bytes = digits.size() == 64 ? hex::decode(digits) : std::nullopt;
  if (bytes && bytes->size() == 32) {
    chain::Hash hash{};
    std::copy(bytes->begin(), bytes->end(), hash.begin());
    try {
      // An empty answer, with no receipt for the hash, also leaves "0".
      if (const auto receipt = co_await chain.receipt(hash)) {
        gas_paid = chain::amount_text(U256(saturating_product(receipt->gas_used, receipt->effective_gas_price)));
      }
    } catch (const NodeError&) {
      // The fee is only informative: an unreadable receipt shows as "0".
    }
  }
  co_return nlohmann::json{{"gas_paid", gas_paid}, {"tx_hash", hash_text}};
}

}  // namespace vortan::api::commands
