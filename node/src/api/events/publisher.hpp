// The status publisher: the task that pushes the node's changing views to the interface as
// `node://` events without being asked. It keeps five channels (status, wallet, order progress,
// proof alerts, host contracts), each with its own cadence and a memory of what it last sent, and
// once a second sends only the keyed values whose content differs from the copy the interface
// already has. The views themselves are given to it (`PublisherSources`), so that this layer
// holds the rules and the node's start wires in the real builders.
// A `StatusPublisher` belongs to the one task that runs it; it is not safe to share.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/events/sink.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "features/orders/service.hpp"

namespace vortan::api::events {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kStatusEvent = "node://status";
inline constexpr std::string_view kWalletEvent = "node://wallet-updated";
inline constexpr std::string_view kOrderProgressEvent = "node://order-progress";
inline constexpr std::string_view kProofAlertEvent = "node://proof-alert";
inline constexpr std::string_view kHostContractEvent = "node://host-contract-updated";
inline constexpr std::string_view kUploadProgressEvent = "node://upload-progress";

// The chain id of the local development chain, on which the wallet view is refreshed more often.
inline constexpr std::uint64_t kDevelopmentChainId = 412346;

// When a channel publishes: on its first pass, whenever `every` has passed since it last did, and
// early once a change was signalled and at least `min_gap` has passed.
struct PublishCadence {
  runtime::Duration every{};
  runtime::Duration min_gap{};
  std::optional<Instant> last;
  // A change was signalled since the last publication; kept until the channel publishes.
  bool dirty = false;

  // Marks the cadence dirty when `changed`; when the answer is true, `last` becomes `now` and
  // `dirty` is cleared. A clock that reads earlier than `last` counts as no time elapsed.
  bool should_publish(bool changed, Instant now);
};

// One keyed value of a channel's pass: `compare` is what is remembered and compared, `payload`
// what is sent when it differs.
struct PublishEntry {
  std::string key;
  nlohmann::json compare;
  nlohmann::json payload;
};

// What a channel last sent, by key. Keys are removed only by cleared_entries.
using LastSent = std::map<std::string, nlohmann::json, std::less<>>;

// JSON equality of the last-sent comparison: the same type, and numbers only of the same kind
// (non-negative integer, negative integer, floating point; so 1 is not 1.0 and NaN equals
// nothing); texts byte for byte, arrays element by element, objects by key set and values.
bool same_json(const nlohmann::json& a, const nlohmann::json& b);

// The payloads of the entries whose key is new to `last_sent` or whose `compare` differs from the
// remembered one, in entry order; `last_sent` takes the new values. Keys absent from the entries
// stay as they are.
std::vector<nlohmann::json> changed_entries(LastSent& last_sent, std::vector<PublishEntry> entries);

// The remembered values, each with "cleared": true, of the keys that `entries` no longer hold, in
// key order; `last_sent` forgets those keys, so that the same value coming back is sent again.
// Only the proof-alert channel clears: a dropped alert must reach the window as well.
std::vector<nlohmann::json> cleared_entries(LastSent& last_sent, const std::vector<PublishEntry>& entries);

// Entry builders of the channels.
//
// Key: the order id; compare {progress, public}, payload the progress record alone, so that a
// change of `public` alone sends the unchanged record again.
std::vector<PublishEntry> order_progress_entries(const std::vector<features::orders::OrderProgressEntry>& orders);
// Key: the alert's id; compare and payload the alert object.
std::vector<PublishEntry> alert_entries(std::vector<std::pair<std::string, nlohmann::json>> alerts);
// Key: the row's `order_id` and `slot` as compact JSON joined by ":" (a missing one is null).
std::vector<PublishEntry> host_contract_entries(std::vector<nlohmann::json> rows);

// The views and counters a pass reads. Every function may throw; a throw makes its channel send
// nothing in that pass.
struct PublisherSources {
  // The chain mirror's change counter and the command change counter, read without locks.
  std::function<std::uint64_t()> chain_changes;
  std::function<std::uint64_t()> command_changes;
  // The status view.
  std::function<runtime::Task<nlohmann::json>()> status;
  // The wallet view; none while the node's wallet state holds no address (nothing is built then).
  std::function<runtime::Task<std::optional<nlohmann::json>>()> wallet;
  // The stage of each order of the current sender, newest first.
  std::function<runtime::Task<std::vector<features::orders::OrderProgressEntry>>()> order_progress;
  // (id, alert object) pairs; empty while the node is not hosting.
  std::function<runtime::Task<std::vector<std::pair<std::string, nlohmann::json>>>()> alerts;
  // The host contract rows.
  std::function<runtime::Task<std::vector<nlohmann::json>>()> host_contracts;
};

enum class Channel : std::size_t { Status, Wallet, OrderProgress, ProofAlerts, HostContracts };

struct PublishChannel {
  std::string_view event;
  PublishCadence cadence;
  LastSent last_sent;
};

class StatusPublisher {
 public:
  // Cadences {every, min_gap}: status {5 s, 0}, wallet {15 s, or 5 s on the development chain,
  // 2 s}, order progress {2 s, 0}, proof alerts {5 s, 0}, host contracts {60 s, 5 s}.
  explicit StatusPublisher(bool development_chain);

  // One pass at `now`: reads the counters (a move of either signals a change), then, channel by
  // channel in order, builds each due channel's entries and emits its changed payloads. The first
  // pass only fills the last-sent maps.
  runtime::Task<void> pass(const PublisherSources& sources, EventSink& sink, Instant now);

  const PublishChannel& channel(Channel which) const { return channels_[static_cast<std::size_t>(which)]; }

 private:
  runtime::Task<std::vector<PublishEntry>> build(Channel which, const PublisherSources& sources);

  std::array<PublishChannel, 5> channels_;
  std::uint64_t last_chain_changes_ = 0;
  std::uint64_t last_command_changes_ = 0;
  bool first_pass_ = true;
};

// Passes once a second (the pause counted from the end of the pass) until `token` fires, which
// ends it at once, whatever the pass under way waits for. `development_chain`: whether the
// configured chain id is kDevelopmentChainId.
runtime::Task<void> run_status_publisher(PublisherSources sources, std::shared_ptr<EventSink> sink,
                                         runtime::CancelToken token, std::shared_ptr<const runtime::Clock> clock,
                                         bool development_chain);

}  // namespace vortan::api::events
