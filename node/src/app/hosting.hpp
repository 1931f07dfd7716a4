// The provider role. With provider settings the node keeps its four host-side services
// (install_host); hosting is on while, in addition, the hosting tasks run: the offer task, the
// WebRTC signalling task (with a relay list address), the proof task and the retrieval answer
// task; the duties to the contracts held never wait for the WebRTC stack nor for a chain write.
// The switch turns hosting on after its checks and records the choice in `hosting.enabled` so
// that the next start turns it on again. Turning it off ends new business only: the intake of new
// shards closes and the offer leaves automatic matching, while every contract already taken on is
// still proven, answered and served until it ends. A node whose wallet is locked at start holds
// hosting as paused and resumes it by itself once the wallet is unlocked. Safe from any task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/node_state.hpp"
#include "base/sentences.hpp"

namespace vortan::app {

inline constexpr std::string_view kHostingSetting = "hosting.enabled";
inline constexpr std::string_view kBlockerMetamask = "metamask_wallet";
inline constexpr std::string_view kBlockerWslMissing = "wsl_missing";
inline constexpr std::string_view kBlockerNoStorage = "no_storage";
// "1" while the user's word on automatic matching is "on" and the offer is held out of it (hosting
// off, or the folder unusable), to be given back once it may match.
inline constexpr std::string_view kAutoMatchPausedSetting = "hosting.auto_match_paused";
// "1" while hosting is off and the offer may still take automatic matching: the wallet could not
// sign when it went off, the chain refused the change, or no storage folder was set to reach the
// offer through. A task of the running node, the next folder chosen and the next start take the
// offer out as soon as they can.
inline constexpr std::string_view kAutoMatchOwedSetting = "hosting.auto_match_owed";
inline constexpr std::string_view kHostingPausedText = sentence::kHostingPaused;
// "{device} {folder}": the device the storage folder was on when it was chosen, kept for a folder
// that has no marker (one chosen before markers were written, or whose marker could not be).
inline constexpr std::string_view kStorageDeviceSetting = "provider.storage_device";
// "{token} {folder}": the token of the marker written in the storage folder when it was chosen.
inline constexpr std::string_view kStorageMarkerSetting = "provider.storage_marker";

// Where the folder given to install_host comes from: the configuration kept from an earlier choice,
// or the user's choice just now.
enum class FolderOrigin { Saved, ChosenNow };

// Builds the host-side services over the provider settings, makes the offer service the handler
// of provider requests (new shards pass only while hosting is on) and puts the services in the
// host slot, replacing earlier ones. The folder must stay the one chosen: a choice just now
// writes a marker in it and records the marker's token, a saved one is held to the token recorded
// for it. A saved folder without a token is held to the device recorded for it, and is marked now
// when it is still on that device, when it holds the data files of the contracts held (a disk
// numbered anew when it came back), or when nothing is recorded for it; a folder whose marker
// cannot be written is held to its device. A saved folder loses the part files of puts that the
// end of the last run cut short. Each proof pass checks the folder; while it cannot be used
// the offer is out of automatic matching. Spawns nothing and stores no other setting. Throws
// NodeError: the offer service's refusal of the node's relay address (nothing is installed then).
runtime::Task<HostHandles> install_host(NodeState& node, config::ProviderConfig provider,
                                        FolderOrigin origin = FolderOrigin::Saved);

// A copy of the host slot.
runtime::Task<std::optional<HostHandles>> host_handles(NodeState& node);

// At most one of each, in this order: "metamask_wallet" (the wallet is a MetaMask wallet),
// "wsl_missing" (prover mode wsl and the probe answers false), "no_storage" (no host-side
// services). Throws NodeError: the wallet lookup's.
runtime::Task<std::vector<std::string>> hosting_blockers(NodeState& node);

// The providing role is configured, or the stored choice is "1".
runtime::Task<bool> hosting_wanted(NodeState& node);

// The switch's stored choice is "1": hosting is on.
runtime::Task<bool> hosting_switched_on(NodeState& node);

inline constexpr std::string_view kAutoMatchNeedsHostingText = sentence::kAutoMatchNeedsHosting;
// Follows the folder check's problem when that is what keeps the offer out of automatic matching.
inline constexpr std::string_view kAutoMatchNeedsFolderText = sentence::kAutoMatchNeedsFolder;

// Follows the WebRTC stack's refusal when that is what keeps the offer out of automatic matching.
inline constexpr std::string_view kAutoMatchNeedsWebRtcText = sentence::kAutoMatchNeedsWebRtc;

// What keeps the offer out of automatic matching now, in words: hosting is off, the storage
// folder cannot be used, or the WebRTC stack refused to start (the intake refuses every new shard
// in each case); none while it may match.
// Throws NodeError: Db.
runtime::Task<std::optional<std::string>> auto_match_refusal(NodeState& node, const HostHandles& handles);

// Hosting, or the duties of the contracts still held, waits for the wallet to be unlocked.
runtime::Task<bool> hosting_paused(NodeState& node);

// Follows the WebRTC stack's refusal in the hosting screen's alert.
inline constexpr std::string_view kSignallingMissingText = sentence::kSignallingMissing;

// Why the WebRTC signalling task could not start, while none runs; none otherwise.
runtime::Task<std::optional<SignallingProblem>> signalling_problem(NodeState& node);

// The start's turning on: hosting when it is wanted, else the duties of the contracts held (and
// the offer's leave of automatic matching that an earlier switch-off still owes). A locked wallet
// leaves it paused, and a task resumes it as soon as the wallet is unlocked; any other refusal is
// logged and the node starts without hosting. Throws NodeError: Db.
runtime::Task<void> resume_hosting_at_start(NodeState& node);

// Gives the storage folder up in the running node: the hosting tasks end, provider requests are
// refused and the host slot is emptied. The choice and the files stay as they are.
runtime::Task<void> release_host(NodeState& node);

// On: the in-node wallet unlocked (its coded errors), no "wsl_missing" ("Hosting on Windows needs
// WSL to generate proofs.", WslRequired), host-side services ("Choose a storage folder first.",
// NotReady), the node's relay address given to the offer service; then the hosting tasks are
// started unless they run (the duties of the contracts held whatever the WebRTC stack does; its
// refusal "Hosting cannot start: WebRTC: {reason}" (NotReady) is thrown after them, kept for the
// hosting screen, and leaves the intake shut), the intake of new shards opens, "1" is stored and
// the task that keeps the offer's matching gives back an "on" the switch held back. Off: the
// intake closes, "0" is stored and that task takes an active offer out of automatic matching as
// soon as the wallet can sign and the chain takes it; the hosting tasks keep running for the
// contracts already held. Neither waits for the chain. Throws NodeError.
runtime::Task<void> set_hosting_enabled(NodeState& node, bool enabled);

}  // namespace vortan::app
