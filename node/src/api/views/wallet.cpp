#include "api/views/wallet.hpp"

#include "shared/error.hpp"
#include "shared/integrations/chain/calls.hpp"

namespace vortan::api::views {

runtime::Task<nlohmann::json> wallet_view(app::NodeState& node) {
  const auto info = co_await features::wallet::service::wallet_info(*node.wallet);
  if (!info) throw NodeError::coded("No wallet yet: create, import or connect one first.", ErrorCode::NotReady);
  const auto address = integrations::chain::Address::parse(info->address);
  if (!address) throw NodeError::invalid_input("Invalid wallet address.");
  // A chain that cannot be reached shows as empty balances; the status view tells the two apart.
  std::string usdg = "0";
  try {
    usdg = integrations::chain::amount_text(co_await node.chain.read(integrations::chain::calls::balance_of(*address)));
  } catch (const NodeError&) {
  }
  std::string eth = "0";
  try {
    eth = integrations::chain::amount_text(co_await node.chain.eth_balance(*address));
  } catch (const NodeError&) {
  }
  co_return nlohmann::json{{"address", info->address},
                           {"chain_id", node.config.chain.chain_id},
                           {"eth", eth},
                           {"kind", info->is_metamask ? "metamask" : "in_node"},
                           {"usdg", usdg}};
}

}  // namespace vortan::api::views
