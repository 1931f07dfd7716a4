/*
 * Connects a waiting task with a page in the user's browser through a table of sessions, each
 * under a random token. request_in_browser opens a session, shows its page and waits on a oneshot
 * channel; page_session gives the page its request, and deliver takes the session out and sends
 * the posted result into that channel. set_port must have stored a nonzero port first, because the
 * addresses are built from it. The port and the table have a mutex each, and neither is held while
 * a coroutine is suspended.
 */
#include "features/metamask_bridge/service.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "base/hex.hpp"
#include "base/logging.hpp"
#include "base/runtime/race.hpp"

namespace vortan::features::metamask_bridge {

namespace {

constexpr logging::Logger kBridgeLog("vortan_node::features::metamask_bridge::service");
// The page's script posts to this same path followed by the token, so a change here needs one
// there too.
constexpr std::string_view kBridgePath = "/bridge/";
constexpr std::string_view kMaskedToken = "…";

// Turns 32 random bytes into 64 hex digits, which need no escaping in an address or in the page's
// script. RAND_bytes reports success only with 1; otherwise no session is made.
std::string new_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw NodeError::storage("the random generator failed");
  }
  return hex::encode(bytes);
}

// Opens the page, blocking; the opener's failure as a text, none when it opened.
std::optional<std::string> open_page(const BrowserOpener& browser, const std::string& url) {
  try {
    browser.open(url);
    return std::nullopt;
  } catch (const NodeError& error) {
    return error.display();
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

// Holds the opener itself, so that the task does not need the service once started.
runtime::Task<void> show_page(std::shared_ptr<const BrowserOpener> browser, std::string url) {
  // The address is copied because the log line still needs it after the lambda has been moved
  // away.
  auto opening = [browser, url] { return open_page(*browser, url); };
  // A browser that does not open is only logged, not thrown: the session stays usable, and
  // waiting_pages still lists its address for opening by hand. The log gets the masked address,
  // since the token is what opens the session.
  if (const auto failure = co_await runtime::run_blocking(std::move(opening))) {
    kBridgeLog.info("không mở được trình duyệt; người dùng tự mở đường dẫn",
                    {{"error", *failure}, {"url", service::masked_url(url)}});
  }
}

}  // namespace

// One branch of the race in request_in_browser. It takes the address and the token by value so
// that they outlive its suspensions, but holds the service by plain pointer, so the service must
// outlive the race. Returning after the hiding would win the race and look like a timeout.
runtime::Task<void> BridgeService::hide_when_withdrawn(BridgeService* bridge, std::string url,
                                                       runtime::CancelToken withdraw) {
  co_await withdraw.cancelled();
  bridge->hide_page(url);
  // Never ends by itself: the race around it ends with the result or the deadline.
  const runtime::CancelToken never;
  co_await never.cancelled();
}

std::string page_origin(std::uint16_t port) {
  return "http://" + std::string(kLoopbackHost) + ":" + std::to_string(port);
}

BridgeService::BridgeService(std::shared_ptr<const BrowserOpener> browser, std::shared_ptr<const runtime::Clock> clock,
                             BridgeOptions options)
    : browser_(std::move(browser)), clock_(std::move(clock)), options_(std::move(options)) {}

// Addresses already handed out keep the old port, while waiting_pages builds its own with the
// current one. Hiding and withdrawing still work after a change, since they read only the token
// from the address.
void BridgeService::set_port(std::uint16_t port) {
  std::lock_guard held(port_mutex_);
  port_ = port;
}

std::uint16_t BridgeService::port() const {
  std::lock_guard held(port_mutex_);
  return port_;
}

// The limit is exclusive: a session whose age equals session_life is already dead.
bool BridgeService::live(const Session& session) const {
  return options_.monotonic() - session.created < options_.session_life;
}

// The caller must hold sessions_mutex_. The loop runs through the whole table and compares in
// constant time, so that the duration does not tell how much of a token was right. Lengths are
// compared first because CRYPTO_memcmp reads the same number of bytes from both sides. Expired and
// hidden sessions are found too; callers test for those themselves.
BridgeService::Table::iterator BridgeService::find(std::string_view token) const {
  auto found = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const bool same = it->first.size() == token.size() &&
                      CRYPTO_memcmp(it->first.data(), token.data(), token.size()) == 0;
    if (same) found = it;
  }
  return found;
}

// Creates the reply channel, keeps its sending end in the table and returns the receiving end with
// the address. With answered set, a second channel runs the other way: the waiting side gets the
// sender and can refuse a result with a text, which reaches whoever called deliver.
OpenedSession BridgeService::open_session(BridgeRequest request, bool answered) {
  const std::uint16_t port = this->port();
  if (port == 0) throw NodeError::coded(std::string(kBridgeNotRunningText), ErrorCode::NotReady);
  std::string token = new_token();
  auto [sender, receiver] = runtime::oneshot<BridgeResult>();
  Session session{std::move(request), options_.monotonic(), std::move(sender), false, std::nullopt};
  // The address must be built here, before the token is moved into the table.
  OpenedSession opened{page_origin(port) + std::string(kBridgePath) + token, std::move(receiver), std::nullopt};
  if (answered) {
    auto [refuse, refused] = runtime::oneshot<std::string>();
    opened.refusal.emplace(std::move(refuse));
    session.refusal.emplace(std::move(refused));
  }
  {
    std::lock_guard held(sessions_mutex_);
    // An expired session can never be served or answered again: drop it, so that the table
    // holds no more than the sessions of the last few minutes.
    std::erase_if(sessions_, [this](const auto& entry) { return !live(entry.second); });
    sessions_.insert_or_assign(std::move(token), std::move(session));
  }
  // Relaxed order is enough for a bare counter, as the table itself is guarded by its mutex.
  // Ageing alone does not move the counter.
  changes_.fetch_add(1, std::memory_order_relaxed);
  return opened;
}

runtime::Task<void> BridgeService::open_in_browser(std::string url) const { return show_page(browser_, std::move(url)); }

// Returns the address and the result, or throws: NotReady when no result came in time,
// Unauthorized when the page posted an error.
runtime::Task<std::pair<std::string, BridgeResult>> BridgeService::request_in_browser(
    BridgeRequest request, std::optional<runtime::CancelToken> withdraw) {
  auto opened = open_session(std::move(request));
  // A request given up by its caller (an upload cancelled meanwhile) takes its session with it, so
  // that the page can no longer be read or confirmed.
  struct Withdrawal {
    BridgeService* bridge;
    std::string url;
    bool ended = false;
    // Also runs when an exception leaves the coroutine or when it is destroyed while suspended, so
    // the service must still exist then. If deliver has already taken the session, withdraw finds
    // nothing and does nothing.
    ~Withdrawal() {
      if (!ended) bridge->withdraw(url);
    }
  } withdrawal{this, opened.url};
  // The opener only starts the browser and never waits for it (platform::open_url).
  co_await open_in_browser(opened.url);
  // The page may have answered while the browser was being opened.
  std::optional<BridgeResult> result = opened.reply.try_recv();
  if (!result) {
    // A withdrawal only hides the page: it never ends the wait, which a result taken by a losing
    // branch of the race would be lost with.
    const runtime::CancelToken never;
    auto hiding = hide_when_withdrawn(this, opened.url, withdraw ? *withdraw : never);
    // Index 0 is the reply and 1 the deadline; the hiding branch does not finish. The sleep starts
    // after the session was created and the browser opened, so the session's own life began
    // earlier than this wait.
    auto outcome =
        co_await runtime::race(opened.reply.recv(), clock_->sleep(options_.session_life), std::move(hiding));
    if (outcome.index() == 0) result = std::move(std::get<0>(outcome));
  }
  withdrawal.ended = true;
  if (!result) {
    // Its session stays until a post or a purge takes it, but the window no longer offers it.
    hide_page(opened.url);
    throw NodeError::coded(std::string(kBrowserTimeoutText), ErrorCode::NotReady);
  }
  // The page posts such an error when the user declines in the wallet, with the text "Cancelled by
  // user".
  if (const auto* rejected = std::get_if<ErrorResult>(&*result)) {
    throw NodeError::coded(rejected->message, ErrorCode::Unauthorized);
  }
  co_return std::pair(opened.url, std::move(*result));
}

// Reading leaves the session in place, so the page can be reloaded until a result is posted.
// Unknown, expired and hidden tokens give the same empty answer. The request is copied, as the
// entry may vanish once the lock is released.
std::optional<BridgeRequest> BridgeService::page_session(std::string_view token) const {
  std::lock_guard held(sessions_mutex_);
  const auto it = find(token);
  if (it == sessions_.end() || !live(it->second) || it->second.withdrawn) return std::nullopt;
  return it->second.request;
}

// Drops the refusal channel, so it suits callers that do not wait for the other side's verdict.
bool BridgeService::deliver_result(std::string_view token, BridgeResult result) {
  return deliver(token, std::move(result)).delivered;
}

// Removes the session before judging it, so a token takes one post at most, even if that post
// comes too late. A hidden session is still accepted on purpose: the user may have confirmed in
// the wallet before the page was withdrawn, and that hash must not be lost.
Delivery BridgeService::deliver(std::string_view token, BridgeResult result) {
  std::lock_guard held(sessions_mutex_);
  const auto it = find(token);
  if (it == sessions_.end()) return {};
  // Moved out first, because erasing destroys the entry and with it the channel needed below.
  Session session = std::move(it->second);
  sessions_.erase(it);
  changes_.fetch_add(1, std::memory_order_relaxed);
  if (!live(session) || !session.reply.send(std::move(result))) return {};
  return Delivery{true, std::move(session.refusal)};
}

// Takes all that follows the path as the token, so the address must end with it, as open_session
// builds it. Erasing also drops the reply's sender, so a later post finds no session; hide_page is
// the milder form that still lets a result through.
void BridgeService::withdraw(std::string_view url) {
  const auto at = url.find(kBridgePath);
  if (at == std::string_view::npos) return;
  const std::string_view token = url.substr(at + kBridgePath.size());
  std::lock_guard held(sessions_mutex_);
  const auto it = find(token);
  if (it == sessions_.end()) return;
  sessions_.erase(it);
  changes_.fetch_add(1, std::memory_order_relaxed);
}

void BridgeService::hide_page(std::string_view url) {
  const auto at = url.find(kBridgePath);
  if (at == std::string_view::npos) return;
  const std::string_view token = url.substr(at + kBridgePath.size());
  std::lock_guard held(sessions_mutex_);
  const auto it = find(token);
  // Hiding twice changes nothing and leaves the counter alone.
  if (it == sessions_.end() || it->second.withdrawn) return;
  it->second.withdrawn = true;
  changes_.fetch_add(1, std::memory_order_relaxed);
}

// Lists the pages oldest first. The port is read before the table is locked, so the two mutexes
// are not held together. Creation times are carried along only for the sort, since tokens are
// random and the table's order says nothing about age.
std::vector<WaitingPage> BridgeService::waiting_pages() const {
  const std::string origin = page_origin(port());
  std::vector<std::pair<std::chrono::steady_clock::time_point, WaitingPage>> found;
  {
    std::lock_guard held(sessions_mutex_);
    for (const auto& [token, session] : sessions_) {
      if (session.withdrawn || !live(session)) continue;
      WaitingPage page{std::string(request_kind(session.request)), origin + std::string(kBridgePath) + token};
      found.emplace_back(session.created, std::move(page));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<WaitingPage> pages;
  pages.reserve(found.size());
  for (auto& entry : found) pages.push_back(std::move(entry.second));
  return pages;
}

// Counts hidden and expired sessions as well, until a post, a withdrawal or the next open_session
// removes them.
std::size_t BridgeService::session_count() const {
  std::lock_guard held(sessions_mutex_);
  return sessions_.size();
}

namespace service {

// The address comes as text from the page, so both its kind and its form are checked before it is
// used.
chain::Address connected_address(const BridgeResult& result) {
  const auto* connected = std::get_if<AddressResult>(&result);
  if (!connected) throw NodeError::chain(std::string(sentence::kBridgeNoAccount));
  const auto address = hex::Address::parse(connected->address);
  if (!address) throw NodeError::chain(std::string(sentence::kBridgeBadAccount));
  return *address;
}

// Replaces only the token and keeps what follows it. In "/bridge/ab12/result" the token runs from
// 8 up to the slash at 12, which gives "/bridge/…/result". A text without the bridge path comes
// back unchanged.
std::string masked_url(std::string_view url) {
  const auto at = url.find(kBridgePath);
  if (at == std::string_view::npos) return std::string(url);
  const auto token_start = at + kBridgePath.size();
  const auto token_end = url.find_first_of("/?#", token_start);
  std::string masked(url.substr(0, token_start));
  masked += kMaskedToken;
  if (token_end != std::string_view::npos) masked += url.substr(token_end);
  return masked;
}

}  // namespace service
}  // namespace vortan::features::metamask_bridge
