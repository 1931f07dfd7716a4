#include "app/commands/wallet.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/task_set.hpp"
#include "features/metamask_bridge/sender.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vortan::app::commands {

namespace bridge = features::metamask_bridge;

namespace {

// The account of an address result; none for any other outcome.
std::optional<chain::Address> connected_account(const std::optional<bridge::BridgeResult>& result) {
  if (!result) return std::nullopt;
  const auto* connected = std::get_if<bridge::AddressResult>(&*result);
  if (!connected) return std::nullopt;
  return hex::Address::parse(connected->address);
}

}  // namespace

runtime::Task<nlohmann::json> connect_metamask(NodeState& node, api::events::EventSink& sink) {
  // The in-node wallet this connection would replace, as the user saw it when asking.
  auto asked_over = co_await node.keys->local_wallet_address();
  const bridge::ConnectRequest request{node.chain.chain_id()};
  auto session = node.bridge->open_session(request, true);
  std::string url = session.url;
  // The opener is not waited for: xdg-open may hand the address to a browser that stays in the
  // foreground, and the page's address is the answer either way.
  const auto executor = co_await boost::asio::this_coro::executor;
  runtime::spawn_job(executor, node.bridge->open_in_browser(url));
  auto task = connect_metamask_task(node, sink, std::move(session.reply), std::move(*session.refusal),
                                    std::move(asked_over));
  co_await add_task(node, std::move(task));
  co_return nlohmann::json{{"bridge_url", std::move(url)}};
}

runtime::Task<void> connect_metamask_task(NodeState& node, api::events::EventSink& sink,
                                          runtime::OneShotReceiver<bridge::BridgeResult> reply,
                                          runtime::OneShotSender<std::string> refusal,
                                          std::optional<std::string> asked_over) {
  // The node's own end is a third way out: the task lives in the node's task set, which a
  // shutdown drains before it closes the database.
  auto answered = reply.recv();
  auto deadline = node.clock->sleep(kConnectWait);
  auto stopped = node.cancel.cancelled();
  auto outcome = co_await runtime::race(std::move(answered), std::move(deadline), std::move(stopped));
  if (outcome.index() != 0) co_return;
  const auto account = connected_account(std::get<0>(outcome));
  if (!account) co_return;
  try {
    co_await node.keys->connect_metamask(*account, std::move(asked_over));
  } catch (const NodeError& error) {
    // The page's account stays unknown to the node; the interface sees no connection, and the
    // page is told why.
    refusal.send(error.text());
    co_return;
  }
  auto sender = std::make_shared<bridge::MetaMaskSender>(node.bridge, node.chain.provider(), node.chain.chain_id(),
                                                         *account, node.clock);
  node.wallet->set_browser_sender(std::move(sender));
  node.change_counter.fetch_add(1);
  const nlohmann::json payload{{"address", account->text()}};
  sink.emit(kMetamaskConnectedEvent, payload);
}

}  // namespace vortan::app::commands
