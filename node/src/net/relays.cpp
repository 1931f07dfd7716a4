/*
 * Reads the relay list from JSON, checks it, keeps a stored copy and publishes it to a watch. A
 * refresh downloads and parses the list, stores it, and then sends it only if it differs from the
 * list held. At start-up a failed refresh falls back to the stored copy, which passes through the
 * same parser and checks as a download. Afterwards a loop repeats the refresh, waiting less while
 * the watch is still empty. Published lists are immutable and shared, so a new one replaces the
 * old one whole.
 */
#include "net/relays.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <initializer_list>

#include "base/json/reader.hpp"
#include "base/logging.hpp"
#include "base/runtime/run_loop.hpp"
#include "base/sentences.hpp"
#include "base/text.hpp"
#include "http/client.hpp"
#include "store/db/settings.hpp"

namespace vortan::json {

using net::IceServer;
using net::Relay;
using net::Relays;
using net::TurnAuth;

namespace {

// One text or a list of texts; one text is held as a list of one.
std::vector<std::string> read_urls(Cursor& cursor) {
  if (cursor.peek() == Token::String) return {cursor.next().text};
  // The attempt runs on a copy, so a failed one leaves the cursor at the start of the value, where
  // the second reading below has to begin.
  Cursor probe = cursor;
  try {
    auto urls = read_value<std::vector<std::string>>(probe);
    cursor = probe;
    return urls;
  } catch (const Error&) {
  }
  // A fault of the text itself is reported as such, not as a mismatch.
  Cursor syntax = cursor;
  syntax.skip_value();
  cursor.fail("data did not match any variant of untagged enum Urls");
}

// The result is compared as a position in the list of names, so "static" has to stay first.
TurnAuth read_turn_auth(Cursor& cursor) {
  return read_variant_name(cursor, "enum TurnAuth", {"static", "wallet"}) == 0 ? TurnAuth::Static : TurnAuth::Wallet;
}

}  // namespace

template <>
struct Reader<IceServer> {
  static IceServer read(Cursor& cursor) {
    return read_record<IceServer>(cursor, "struct IceServer", required("urls", &IceServer::urls, &read_urls),
                                  nullable("username", &IceServer::username),
                                  nullable("credential", &IceServer::credential));
  }
};

template <>
struct Reader<Relay> {
  static Relay read(Cursor& cursor) {
    // These keys must match the ones stored_json writes, or a stored copy could not be read back.
    // Region and ICE servers may be left out; both URLs are required.
    return read_record<Relay>(cursor, "struct Relay", defaulted("region", &Relay::region, std::string()),
                              required("iroh_relay", &Relay::iroh_relay), required("signal", &Relay::signal),
                              defaulted("ice_servers", &Relay::ice_servers, std::vector<IceServer>()));
  }
};

template <>
struct Reader<Relays> {
  static Relays read(Cursor& cursor) {
    return read_record<Relays>(cursor, "struct Relays", required("version", &Relays::version),
                               defaulted("turn_auth", &Relays::turn_auth, TurnAuth::Static, &read_turn_auth),
                               required("relays", &Relays::relays));
  }
};

}  // namespace vortan::json

namespace vortan::net {

using nlohmann::ordered_json;
using runtime::Task;

namespace {

constexpr logging::Logger kLog("vortan_node::shared::integrations::transport::relays");
constexpr logging::Logger kAppLog("vortan_node::app");

// The wait between refreshes is an hour once some list is held, and 15 seconds until then.
constexpr std::chrono::seconds kDelayWithList{3600};
constexpr std::chrono::seconds kDelayWithoutList{15};

// Gives each fault in a list the same sentence and the Network kind, so callers can catch a bad
// document just as they catch a failed download.
NodeError invalid(const std::string& reason) { return NodeError::network(sentence::fill(sentence::kRelaysInvalid, {reason})); }

// The text before the first colon is one of the schemes, and something follows the colon.
bool has_scheme(std::string_view text, std::initializer_list<std::string_view> schemes) {
  // The match is exact and case-sensitive: "stun:host" passes for "stun", while "STUN:host",
  // "stun:" and "host" do not. What follows the colon is not examined here.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  const auto scheme = text.substr(0, colon);
  for (const auto allowed : schemes) {
    if (scheme == allowed) return true;
  }
  return false;
}

void check_relay(const Relay& relay) {
  if (!has_scheme(relay.iroh_relay, {"http", "https"})) {
    throw invalid("iroh_relay " + relay.iroh_relay + " is not an http(s) URL");
  }
  try {
    // The parsed value is dropped, as only the exception matters. A list that passes here
    // therefore loses no entry to the parse failure that relay_urls() skips.
    RelayUrl::parse(relay.iroh_relay);
  } catch (const url::Error& error) {
    throw relay_error(relay, error);
  }
  if (!has_scheme(relay.signal, {"ws", "wss"})) throw invalid("signal " + relay.signal + " is not a ws(s) URL");
  for (const auto& server : relay.ice_servers) {
    if (server.urls.empty()) throw invalid("an ICE server has no URL");
    for (const auto& ice_url : server.urls) {
      if (!has_scheme(ice_url, {"stun", "turn", "turns"})) {
        throw invalid("ICE server URL " + ice_url + " is not stun/turn/turns");
      }
    }
  }
}

// An absent username or credential is left out rather than written as null.
ordered_json stored_json(const IceServer& server) {
  ordered_json out = ordered_json::object();
  out["urls"] = server.urls;
  if (server.username) out["username"] = *server.username;
  if (server.credential) out["credential"] = *server.credential;
  return out;
}

ordered_json stored_json(const Relay& relay) {
  ordered_json servers = ordered_json::array();
  for (const auto& server : relay.ice_servers) servers.push_back(stored_json(server));
  return ordered_json{{"region", relay.region},
                      {"iroh_relay", relay.iroh_relay},
                      {"signal", relay.signal},
                      {"ice_servers", std::move(servers)}};
}

// The URL is taken by value so that it lives in the coroutine's own frame across the suspension.
Task<Relays> download(std::string relays_url, std::chrono::milliseconds time_limit) {
  const http::GetLimits limits{
      .timeout = time_limit, .max_body_bytes = relays::kMaxDocumentBytes, .max_redirects = 5};
  http::GetReply reply;
  try {
    reply = co_await http::get(relays_url, limits);
  } catch (const http::GetError& error) {
    // An oversized body is a fault of the document, so it gets the wording for an invalid list;
    // other failures name the URL and the cause.
    if (error.kind() == http::GetError::Kind::TooLarge) throw invalid("the file is too large");
    throw NodeError::network(sentence::fill(sentence::kCannotDownload, {relays_url, error.what()}));
  }
  // Checked before parsing so that bad bytes are reported as an encoding fault and not as a JSON
  // one.
  if (!text::valid_utf8(reply.body)) throw invalid("stream did not contain valid UTF-8");
  co_return relays::parse_relays(reply.body);
}

// The download failed at start-up: fall back to the copy stored by the last good one.
Task<void> use_stored_copy(RelaysWatch& watch, db::Pool pool, const NodeError& failure) {
  // Collects a failure from either step, reading the database or parsing the text, so that both
  // end in the one warning at the bottom.
  std::optional<NodeError> unusable;
  std::optional<std::string> stored;
  try {
    stored = co_await db::kv_get(pool, std::string(relays::kSettingKey));
  } catch (const NodeError& error) {
    unusable = error;
  }
  // Nothing was stored yet, as on a first run. The watch is left as it is and the node goes on
  // without relays; this is not an error for the caller.
  if (!unusable && !stored) {
    kLog.warn("chưa tải được relays.json và chưa có bản lưu: tạm chạy không relay, thử lại mỗi " +
                  std::to_string(kDelayWithoutList.count()) + " giây",
              {{"error", failure.display()}});
    co_return;
  }
  if (!unusable) {
    try {
      // Parsed and checked anew, since the text may have been stored under other rules or altered.
      // Nothing is sent unless all of it passes.
      auto list = std::make_shared<const Relays>(relays::parse_relays(*stored));
      kLog.warn("chưa tải được relays.json, dùng bản đã lưu", {{"error", failure.display()}});
      watch.send(std::move(list));
      co_return;
    } catch (const NodeError& error) {
      unusable = error;
    }
  }
  // Both causes are logged, the failed download and the unusable copy, and the watch keeps what it
  // held.
  kLog.warn("chưa tải được relays.json", {{"error", failure.display()}, {"cached", unusable->display()}});
}

}  // namespace

// The set orders by normal form, so two entries whose URLs differ only in spelling count as one
// relay.
std::set<RelayUrl> Relays::relay_urls() const {
  std::set<RelayUrl> urls;
  for (const auto& relay : relays) {
    try {
      urls.insert(RelayUrl::parse(relay.iroh_relay));
    } catch (const url::Error&) {
      // The endpoint cannot use what does not parse; the rest of the list still serves.
    }
  }
  return urls;
}

NodeError relay_error(const Relay& relay, const url::Error& error) {
  return invalid("iroh_relay " + relay.iroh_relay + ": " + error.what());
}

namespace relays {

// All or nothing: a single bad relay refuses the whole list. Every fault comes out as a NodeError,
// which lets the callers treat downloaded and stored text alike.
Relays parse_relays(std::string_view text) {
  Relays list;
  try {
    list = json::read<Relays>(text);
  } catch (const json::Error& error) {
    throw invalid(error.what());
  }
  if (list.version != 1) throw invalid("unsupported version " + std::to_string(list.version));
  if (list.relays.empty()) throw invalid("no relay is listed");
  for (const auto& relay : list.relays) check_relay(relay);
  return list;
}

// Built from the parsed list and not from the downloaded text, so unknown keys are not kept and
// defaulted fields are written out.
std::string stored_text(const Relays& list) {
  ordered_json relays = ordered_json::array();
  for (const auto& relay : list.relays) relays.push_back(stored_json(relay));
  const ordered_json document{{"version", list.version},
                              {"turn_auth", list.turn_auth == TurnAuth::Static ? "static" : "wallet"},
                              {"relays", std::move(relays)}};
  return document.dump();
}

Task<bool> refresh(RelaysWatch& watch, std::optional<std::string> relays_url, db::Pool pool,
                   std::chrono::milliseconds time_limit) {
  if (!relays_url) co_return false;
  Relays downloaded = co_await download(*relays_url, time_limit);
  auto list = std::make_shared<const Relays>(std::move(downloaded));
  // Stored before the comparison, so the copy is written even when the list has not changed. If
  // storing throws, nothing is published.
  co_await db::kv_set(pool, std::string(kSettingKey), stored_text(*list));
  // Null until a first list is sent, hence the test before the lists are compared by value.
  const auto held = watch.borrow();
  if (held && *held == *list) co_return false;
  kLog.info("đã cập nhật danh sách relay", {{"relays", list->relays.size()}});
  watch.send(std::move(list));
  co_return true;
}

// Returns normally when the download fails with a NodeError, even if no stored copy can be used,
// so start-up can go on without relays.
Task<void> load_at_start(RelaysWatch& watch, std::optional<std::string> relays_url, db::Pool pool) {
  if (!relays_url) {
    kAppLog.warn("cấu hình không có relays_url: node chỉ nối được các node cùng máy/mạng");
    co_return;
  }
  // Carries the error out of the handler, because C++ does not allow co_await inside a catch
  // block.
  std::optional<NodeError> failure;
  try {
    co_await refresh(watch, relays_url, pool);
  } catch (const NodeError& error) {
    failure = error;
  }
  if (failure) co_await use_stored_copy(watch, pool, *failure);
}

Task<void> refresh_task(std::optional<std::string> relays_url, db::Pool pool, std::shared_ptr<RelaysWatch> watch,
                        runtime::CancelToken shutdown, std::shared_ptr<const runtime::Clock> clock) {
  if (!relays_url) co_return;
  // A failed pass publishes nothing, so the watch keeps the list it held.
  std::function<Task<void>()> pass = [relays_url, pool, watch]() -> Task<void> {
    // The coroutine reads its captures from the lambda object, so that object has to outlive each
    // pass it starts.
    co_await refresh(*watch, relays_url, pool);
  };
  // Starts with a delay, which leaves the immediate attempt to load_at_start.
  runtime::LoopOptions options{.log = kLog,
                               .failure_message = "làm mới relays.json lỗi, giữ danh sách cũ",
                               .first_pass = runtime::FirstPass::AfterDelay,
                               .delay = [watch](std::uint32_t) -> runtime::Duration {
                                 // The watch is looked at on each call, so the wait grows from 15
                                 // seconds to an hour once a list arrives. A stored copy counts as
                                 // a list too.
                                 return watch->borrow() ? kDelayWithList : kDelayWithoutList;
                               }};
  // The clock is passed by reference; this coroutine's own shared pointer keeps it alive until the
  // loop ends.
  co_await runtime::run_loop(*clock, std::move(shutdown), std::move(options), std::move(pass));
}

}  // namespace relays

}  // namespace vortan::net
