// The node's start inside the desktop: the configuration boot, which makes sure `config.json`
// exists in the data directory (seeding it once from the deployment this build embeds), loads and
// checks it and settles the relay list and the prover mode in memory, and `start`, which then
// starts the node and its control port and stops the node again when the control port fails.
//
// A failure is one line of text for the user (the node slot, the log and the message box show
// it), carried as BootError in the result's variant; nothing here throws for a start that fails.
// Every function is safe from any thread; two boots of one data directory must not overlap.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "api/events/sink.hpp"
#include "base/runtime/task.hpp"
#include "store/config/config.hpp"

namespace vortan::app {
struct NodeState;
}

namespace vortan::desktop::boot {

// Why the node cannot start, in the words the user sees.
struct BootError {
  std::string text;

  friend bool operator==(const BootError&, const BootError&) = default;
};

template <class T>
using BootResult = std::variant<T, BootError>;

// The chain id of a development chain on this machine: stands in for a deployment without one and
// selects the short poll interval.
inline constexpr std::uint64_t kDevChainId = 412346;
inline constexpr std::uint64_t kDevChainPollMs = 1000;
inline constexpr std::uint64_t kPublicChainPollMs = 4000;
// The JSON-RPC endpoint of a development node on this machine, for a deployment without rpc_url.
inline constexpr std::string_view kLocalRpcUrl = "http://127.0.0.1:8547";

inline constexpr std::string_view kNoContracts =
    "This build has no contract deployment (deployments/*.json was missing at build time). Rebuild the app after "
    "deploying the contracts, or write {} by hand (same format as `vortan init`).";
inline constexpr std::string_view kNoRelayList =
    "This build has no relay list (relays_url was missing from deployments/*.json at build time). Rebuild the app "
    "with a deployment that has relays_url.";
inline constexpr std::string_view kRelayListNotUrl = "This build's relay list URL (relays_url) is not a URL yet: ";
inline constexpr std::string_view kRelayListNotUrlEnd =
    ". Rebuild the app with a deployment whose relays_url points to the Vortan relay server.";
inline constexpr std::string_view kDeploymentInvalid = "embedded deployment is invalid: ";

// The deployment document this build was made for, fixed at build time: one JSON object with the
// keys chain_id, market, network, period_len, relays_url, rpc_url, rwa, start_block, usdg and
// verifier_kind, any of which may be missing.
std::string_view deployment_json();

// The deployment's relay list URL when it is an http(s) URL with a host, unchanged; otherwise
// kNoRelayList (missing or not a text) or the kRelayListNotUrl text with the URL quoted.
BootResult<std::string> check_relays_url(const nlohmann::json& deployment);

// Makes sure `config.json` exists in `data_dir`, creating it (and the directory) from the
// deployment when it is missing, then loads and validates it; an existing file is never
// rewritten. The returned configuration carries `data_dir`, the deployment's relay list when the
// file has none, and the prover mode wsl in place of native; these two changes stay in memory.
// Blocking: it reads and writes files directly.
BootResult<config::Config> ensure_config(const std::filesystem::path& data_dir);
// The same with another deployment document than the built-in one.
BootResult<config::Config> ensure_config(const std::filesystem::path& data_dir, std::string_view deployment);

// ensure_config, then the node's start, then its control port (127.0.0.1, `control.json` with a
// fresh token, the event tasks when `events` is live). When the control port fails the node is
// shut down, waiting as long as that takes, before the failure is returned. The text of a node
// error is its display text. Requires: awaited on the node's runtime.
runtime::Task<BootResult<std::shared_ptr<app::NodeState>>> start(std::filesystem::path data_dir,
                                                                 std::shared_ptr<api::events::EventSink> events);

}  // namespace vortan::desktop::boot
