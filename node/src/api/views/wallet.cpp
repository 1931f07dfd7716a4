#include "api/views/wallet.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "chain/calls.hpp"
#include "chain/client.hpp"
#include "features/wallet/service.hpp"

namespace vortan::api::views {

namespace {

// A balance as decimal text; "0" when the chain cannot be reached.
runtime::Task<std::string> usdg_or_zero(chain::ChainClient chain, chain::Address address) {
  try {
    co_return chain::amount_text(co_await chain.read(chain::calls::balance_of(address)));
  } catch (const NodeError&) {
    co_return "0";
  }
}

runtime::Task<std::string> eth_or_zero(chain::ChainClient chain, chain::Address address) {
  try {
    co_return chain::amount_text(co_await chain.eth_balance(address));
  } catch (const NodeError&) {
    co_return "0";
  }
}

}  // namespace

runtime::Task<nlohmann::json> wallet_view(features::wallet::WalletState& wallet, const chain::ChainClient& chain) {
  const auto info = co_await features::wallet::service::wallet_info(wallet);
  if (!info) throw features::wallet::service::no_wallet_error(ErrorCode::NotReady);
  const auto address = chain::Address::parse(info->address);
  if (!address) throw NodeError::invalid_input(std::string(sentence::kInvalidWalletAddress));
  // A chain that cannot be reached shows as empty balances; the status view tells the two apart.
  // Both are asked at once, so that a dead endpoint costs one time-out, not two.
  using namespace boost::asio::experimental::awaitable_operators;
  auto [usdg, eth] = co_await (usdg_or_zero(chain, *address) && eth_or_zero(chain, *address));
  co_return nlohmann::json{{"address", info->address},
                           {"chain_id", chain.chain_id()},
                           {"eth", eth},
                           {"kind", info->is_metamask ? "metamask" : "in_node"},
                           {"usdg", usdg}};
}

}  // namespace vortan::api::views
