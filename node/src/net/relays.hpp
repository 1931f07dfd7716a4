// The relay list "relays.json": the relay servers of the peer endpoint, the signalling servers of
// the WebRTC side and the ICE servers of its calls. The node downloads it from the configured URL,
// checks it, keeps a normalised copy in the settings and publishes it in the RelaysWatch, which the
// endpoint, the WebRTC side and the status view follow; a task refreshes it hourly, or every
// 15 seconds while the node has none. A published list is immutable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/watch.hpp"
#include "base/url.hpp"
#include "net/relay_url.hpp"
#include "store/db/pool.hpp"

namespace vortan::net {

// The kind of TURN authentication, "static" or "wallet": carried, stored and compared only.
enum class TurnAuth { Static, Wallet };

struct IceServer {
  std::vector<std::string> urls;  // stun, turn or turns URLs; a document may give one text
  std::optional<std::string> username;
  std::optional<std::string> credential;

  friend bool operator==(const IceServer&, const IceServer&) = default;
};

struct Relay {
  std::string region;
  std::string iroh_relay;  // the relay server's http(s) URL
  std::string signal;      // the signalling server's ws(s) URL
  std::vector<IceServer> ice_servers;

  friend bool operator==(const Relay&, const Relay&) = default;
};

struct Relays {
  std::uint32_t version = 0;
  TurnAuth turn_auth = TurnAuth::Static;
  std::vector<Relay> relays;

  // Every relay's `iroh_relay` that parses as a URL, without duplicates, in ascending order.
  std::set<RelayUrl> relay_urls() const;

  // Equal lists publish nothing; the same relays in another order are a different list.
  friend bool operator==(const Relays&, const Relays&) = default;
};

// The node's current relay list: none until the first list is published, never none again after.
using RelaysWatch = runtime::WatchSender<std::shared_ptr<const Relays>>;

// "relays.json is invalid: iroh_relay {text}: {parser's message}." (kind Network).
NodeError relay_error(const Relay& relay, const url::Error& error);

namespace relays {

inline constexpr std::string_view kSettingKey = "relays.json";
inline constexpr std::size_t kMaxDocumentBytes = 262'144;
// One download, from connecting until the body is read; the start-up one too, so that a slow
// server is not given up at start only to be asked again an hour later.
inline constexpr std::chrono::milliseconds kRefreshTimeLimit{20'000};

// Reads and checks one document. Throws NodeError (kind Network) "relays.json is invalid: {}." with
// the first failing reason: the reader's message, "unsupported version {}", "no relay is listed",
// then per relay in order "iroh_relay {} is not an http(s) URL", "iroh_relay {}: {}", "signal {} is
// not a ws(s) URL", "an ICE server has no URL", "ICE server URL {} is not stun/turn/turns".
Relays parse_relays(std::string_view text);

// The stored form: compact JSON, members in their fixed order, defaults written out, `urls` always a
// list, `username` and `credential` only when present, unknown members gone.
std::string stored_text(const Relays& relays);

// One pass: download (within `time_limit`, at most 262,144 bytes), check, store in the settings, and
// publish when the list differs from the held one. True when a list was published; false without a
// URL or for an equal list. Throws NodeError: kind Network ("Cannot download {url}: {}.",
// "relays.json is invalid: {}.") or the database's error; a failed pass publishes nothing.
runtime::Task<bool> refresh(RelaysWatch& watch, std::optional<std::string> relays_url, db::Pool pool,
                            std::chrono::milliseconds time_limit = kRefreshTimeLimit);

// The start-up step: one pass (20-second download limit), else the stored copy when it still passes the checks, else nothing;
// each fallback is logged as a warning, and so is a configuration without a URL (then nothing is
// fetched or read). Never fails with a NodeError.
runtime::Task<void> load_at_start(RelaysWatch& watch, std::optional<std::string> relays_url, db::Pool pool);

// The refresh task: ends at once without a URL; otherwise waits an hour while a list is held and
// 15 seconds while none is, runs a pass, logs a failed one and keeps the old list, until shutdown.
runtime::Task<void> refresh_task(std::optional<std::string> relays_url, db::Pool pool,
                                 std::shared_ptr<RelaysWatch> watch, runtime::CancelToken shutdown,
                                 std::shared_ptr<const runtime::Clock> clock);

}  // namespace relays

}  // namespace vortan::net
