// The browser-wallet connection: the command that opens a MetaMask connect session on the control
// port's bridge and shows its page in the user's browser, and the task that, once the page posts
// the account, makes it the node's wallet and tells the interface. It needs the node state whole
// (bridge, chain, wallet, keys, counter, task set), hence its place in app. Safe from any task.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "api/events/sink.hpp"
#include "app/node_state.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/task.hpp"
#include "features/metamask_bridge/types.hpp"

namespace vortan::app::commands {

inline constexpr std::string_view kMetamaskConnectedEvent = "node://metamask-connected";
// How long a connect task waits for the page's answer.
inline constexpr runtime::Duration kConnectWait = std::chrono::seconds(300);

// No argument. Opens a connect session for the configured chain (Coded NotReady "The local
// MetaMask bridge is not running yet." while the control port is not bound), starts opening its
// page in the browser without waiting for the opener (a browser that cannot be started is only
// logged), starts connect_metamask_task in the node's task set and answers {bridge_url} at once.
// An existing wallet of any kind does not stop it; one set up and confirmed while the page waits
// does. Requires: the sink outlives the node's task set.
runtime::Task<nlohmann::json> connect_metamask(NodeState& node, api::events::EventSink& sink);

// Waits up to kConnectWait (on the node's clock) for the session's result, and ends early when the
// node stops. An address result that is 40 hex digits (optionally after "0x" or "0X") becomes the
// node's MetaMask wallet (keys::KeysService::connect_metamask, told `asked_over`, the in-node
// wallet's address when the user asked), a MetaMask sender for it is attached, the change counter
// moves on once and kMetamaskConnectedEvent is emitted with {address}. Anything else (no answer,
// another kind of result, the session gone unanswered, a connection refused, a row that cannot be
// stored) ends the task with nothing changed, logged or emitted; a connection refused or not
// stored sends its error's text through `refusal` to the page that posted the account.
runtime::Task<void> connect_metamask_task(NodeState& node, api::events::EventSink& sink,
                                          runtime::OneShotReceiver<features::metamask_bridge::BridgeResult> reply,
                                          runtime::OneShotSender<std::string> refusal,
                                          std::optional<std::string> asked_over);

}  // namespace vortan::app::commands
