#include "api/views/wallet.hpp"

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "chain/calls.hpp"
#include "chain/client.hpp"
#include "features/wallet/service.hpp"

namespace vortan::api::views {

runtime::Task<nlohmann::json> wallet_view(features::wallet::WalletState& wallet, const chain::ChainClient& chain) {
  const auto info = co_await features::wallet::service::wallet_info(wallet);
  if (!info) throw features::wallet::service::no_wallet_error(ErrorCode::NotReady);
  const auto address = chain::Address::parse(info->address);
  if (!address) throw NodeError::invalid_input("Invalid wallet address.");
  // A chain that cannot be reached shows as empty balances; the status view tells the two apart.
  std::string usdg = "0";
  try {
    usdg = chain::amount_text(co_await chain.read(chain::calls::balance_of(*address)));
  } catch (const NodeError&) {
  }
  std::string eth = "0";
  try {
    eth = chain::amount_text(co_await chain.eth_balance(*address));
  } catch (const NodeError&) {
  }
  co_return nlohmann::json{{"address", info->address},
                           {"chain_id", chain.chain_id()},
                           {"eth", eth},
                           {"kind", info->is_metamask ? "metamask" : "in_node"},
                           {"usdg", usdg}};
}

}  // namespace vortan::api::views
