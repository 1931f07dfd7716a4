// The parts of the node's status view that need no node state: the network's display name, the
// next check of a schedule, the next storage check over this node's orders and hosted shards, and
// the status object written from the facts the node has gathered. Safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/views/chain_timing.hpp"
#include "base/runtime/task.hpp"
#include "vortan/core/arithmetic.hpp"

namespace vortan::features::chain_sync {
class ChainSyncService;
}
namespace vortan::features::storage {
class StorageService;
}

namespace vortan::api::views {

inline constexpr std::string_view kVersion = "0.1.0";
// The prover runs natively here; there is no WSL to require.
inline constexpr std::string_view kPlatform = "linux";
inline constexpr bool kWslRequired = false;

// 42161 "Arbitrum One", 421614 "Arbitrum Sepolia", 412346 "Arbitrum devnode (local)", any other
// "Arbitrum".
std::string_view network_name(std::uint64_t chain_id);

// The first check period of the schedule strictly after `period`: none when count or interval is
// 0, `start` when the period is before it, else the latest check at or before the period plus the
// interval; none when that is not before start + count × interval. Every sum and product
// saturates at 2^64 - 1.
std::optional<std::uint64_t> next_schedule_point(const core::CheckSchedule& schedule, std::uint64_t period) noexcept;

// The start time of the next check period of this node: over the owner's matched slots (the
// orders of `owner` in the mirror, each slot of status 1 with a first period from 1 to 2^63 - 2,
// every = max(step, 1), count = max(checks, 0)) and, when `storage` is given, over its matched
// shards with a first period (their step and checks as stored). Null when the period length is 0,
// `now` is before genesis or no check is left. Throws NodeError (Db) of the reads.
runtime::Task<std::optional<std::uint64_t>> next_check(ChainTiming timing, std::uint64_t now,
                                                       const features::chain_sync::ChainSyncService& mirror,
                                                       std::string owner,
                                                       const features::storage::StorageService* storage);

// What the status object shows, as the node has read it.
struct StatusFacts {
  struct Wallet {
    std::string address;  // as stored
    bool is_metamask = false;
    bool unlocked = false;
  };
  std::optional<Wallet> wallet;
  bool online = false;
  std::uint64_t block_number = 0;
  std::optional<std::uint64_t> next_check;
  bool wsl_installed = false;
  bool root_key_locked = false;
  bool backup_confirmed = false;
  std::optional<std::array<std::uint8_t, 3>> confirm_indices;
  bool onboarded = false;
  bool hosting_enabled = false;
  // Why hosting (or the duties of contracts held) waits, in words; none while nothing waits.
  std::optional<std::string> hosting_paused;
  // While hosting waits: when the market counted a check of this provider as missed after its last
  // proof here (the wallet stayed locked through it); none otherwise.
  std::optional<std::uint64_t> missed_check_at;
  // The owner's missed-proof reports turned down in the browser wallet, or left unanswered there,
  // that wait to be asked again.
  std::uint64_t reports_awaiting_approval = 0;
  // The owner's missed-proof reports whose send failed otherwise (no ETH for gas, an endpoint that
  // refused them) and that every scan sends again, and the sentence for why the oldest was not sent.
  std::uint64_t reports_unsent = 0;
  std::optional<std::string> report_unsent_reason;
  // Whether the provider's offer takes part in automatic matching, as the chain mirror holds it;
  // none without an active offer.
  std::optional<bool> offer_auto_match;
  // The hosting screen's last check ({at, ok, period, step}, as the host state's `last_proof`);
  // null without a storage folder or a check.
  nlohmann::json last_proof = nullptr;
  std::uint64_t peers = 0;
  bool relay_configured = false;
  bool relay_reachable = false;
  std::uint64_t relay_servers = 0;
  std::uint64_t chain_id = 0;
  // The browser-wallet pages that wait for the user, oldest first: shown so that a user whose
  // browser did not open a page can open its address by hand instead of waiting on a confirmation
  // that never comes.
  struct BridgePage {
    std::string kind;
    std::string url;
  };
  std::vector<BridgePage> bridge_pages;
};

// {backup {confirm_indices, confirmed}, block_number, bridge_pages [{kind, url}], chain_id,
// hosting_enabled, hosting_paused (text or null: why hosting waits, so that the window says what
// the user must do while the contracts held are owed their proofs), last_proof (the host state's,
// or null), locks {root_key, wallet},
// missed_check_at (seconds or null), network_name, next_check, offer_auto_match (or null),
// onboarded, online, peers, platform, relay {configured, reachable, servers}, version, wallet
// {address, kind} or null, wsl {installed, required}}.
nlohmann::json status_json(const StatusFacts& facts);

}  // namespace vortan::api::views
