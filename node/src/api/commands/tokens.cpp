#include "api/commands/tokens.hpp"

#include <limits>

#include "api/commands/request.hpp"
#include "features/wallet/amounts.hpp"
#include "shared/error.hpp"
#include "shared/hex.hpp"

namespace vortan::api::commands {
namespace {

using integrations::chain::U128;
using integrations::chain::U256;

features::wallet::TokenTransfer read_transfer(const app::NodeState& node, const nlohmann::json& req) {
  using features::wallet::SendReq;
  const auto request = read_request<SendReq>(req, "struct SendReq", json::required("token", &SendReq::token),
                                             json::required("to", &SendReq::to),
                                             json::required("amount", &SendReq::amount));
  return features::wallet::send_token_request(node.config.chain.usdg, request);
}

// a × b in 128 bits, 2^128 - 1 when the product does not fit.
U128 saturating_product(U256 a, U256 b) {
  const U256 max = U256(std::numeric_limits<U128>::max());
  const U256 product = a * b;
  if ((a != 0 && product / a != b) || product > max) return std::numeric_limits<U128>::max();
  return static_cast<U128>(product);
}

// The wallet's address: the slot, or the stored in-node address while that wallet is locked.
runtime::Task<integrations::chain::Address> sending_address(app::NodeState& node) {
  if (const auto address = node.wallet->address()) co_return *address;
  const auto info = co_await features::wallet::service::wallet_info(*node.wallet);
  if (info) {
    if (const auto stored = integrations::chain::Address::parse(info->address)) co_return *stored;
  }
  throw error_rules::no_wallet_yet();
}

}  // namespace

runtime::Task<nlohmann::json> estimate_send(app::NodeState& node, const nlohmann::json& req) {
  const auto transfer = read_transfer(node, req);
  const auto from = co_await sending_address(node);
  std::uint64_t gas = transfer.fallback_gas;
  try {
    gas = co_await node.chain.estimate_gas(from, transfer.to, transfer.value, transfer.data);
  } catch (const NodeError&) {
    // A revert (a balance too small, for one) or an endpoint failure: the transfer's fixed gas.
  }
  const U128 price = co_await node.chain.gas_price();
  co_return nlohmann::json{{"gas", integrations::chain::amount_text(U256(saturating_product(gas, U256(price))))}};
}

runtime::Task<nlohmann::json> send_token(app::NodeState& node, const nlohmann::json& req) {
  auto transfer = read_transfer(node, req);
  const auto& sender = node.chain.require_sender();
  const auto receipt = co_await sender->send_and_wait(transfer.to, std::move(transfer.data), transfer.value);
  co_return co_await tx_outcome(integrations::chain::hash_text(receipt.transaction_hash), node.chain);
}

runtime::Task<nlohmann::json> tx_outcome(std::string hash_text, const integrations::chain::ChainClient& chain) {
  std::string gas_paid = "0";
  std::string_view digits = hash_text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  const auto bytes = digits.size() == 64 ? hex::decode(digits) : std::nullopt;
  if (bytes && bytes->size() == 32) {
    integrations::chain::Hash hash{};
    std::copy(bytes->begin(), bytes->end(), hash.begin());
    try {
      if (const auto receipt = co_await chain.receipt(hash)) {
        gas_paid = integrations::chain::amount_text(U256(saturating_product(receipt->gas_used, receipt->effective_gas_price)));
      }
    } catch (const NodeError&) {
      // The fee is only informative: an unreadable receipt shows as "0".
    }
  }
  co_return nlohmann::json{{"gas_paid", gas_paid}, {"tx_hash", hash_text}};
}

}  // namespace vortan::api::commands
