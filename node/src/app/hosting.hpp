// The provider role. With provider settings the node keeps its four host-side services
// (install_host); hosting is on while, in addition, the hosting tasks run: the offer task, the
// WebRTC signalling task (with a relay list address), the proof task and the retrieval answer
// task. The switch turns hosting on after its checks and records the choice in `hosting.enabled`
// so that the next start turns it on again; turning it off stops the hosting tasks and the intake
// of provider requests, and records the choice. Safe from any task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/node_state.hpp"

namespace vortan::app {

inline constexpr std::string_view kHostingSetting = "hosting.enabled";
inline constexpr std::string_view kBlockerMetamask = "metamask_wallet";
inline constexpr std::string_view kBlockerWslMissing = "wsl_missing";
inline constexpr std::string_view kBlockerNoStorage = "no_storage";

// Builds the host-side services over the provider settings, makes the offer service the handler
// of provider requests (unless hosting was turned off in this run) and puts the services in the
// host slot, replacing earlier ones. Spawns nothing and stores no setting. Throws NodeError: the
// offer service's refusal of the node's relay address (nothing is installed then).
runtime::Task<HostHandles> install_host(NodeState& node, config::ProviderConfig provider);

// A copy of the host slot.
runtime::Task<std::optional<HostHandles>> host_handles(NodeState& node);

// At most one of each, in this order: "metamask_wallet" (the wallet is a MetaMask wallet),
// "wsl_missing" (prover mode wsl and the probe answers false), "no_storage" (no host-side
// services). Throws NodeError: the wallet lookup's.
runtime::Task<std::vector<std::string>> hosting_blockers(NodeState& node);

// On: the in-node wallet unlocked (its coded errors), no "wsl_missing" ("Hosting on Windows needs
// WSL to generate proofs.", WslRequired), host-side services ("Choose a storage folder first.",
// NotReady), the node's relay address given to the offer service; then the hosting tasks are
// started unless they run, and "1" is stored. Off: the hosting tasks are stopped, provider
// requests are refused from now on, and "0" is stored. Throws NodeError.
runtime::Task<void> set_hosting_enabled(NodeState& node, bool enabled);

}  // namespace vortan::app
