/*
 * Turns relay urls into dialling targets by pairing a connection in the relay set with a path
 * registered on the endpoint, kept together as one entry per url. Packets out run from the path's
 * send callback into the set; packets in come from the set's events, which look the entry up by
 * url and hand it to the endpoint. Both directions stamp the entry's shared activity time, which a
 * periodic sweep reads to find idle relays. The mutex guards the table and its flags, and entries
 * are copied or moved out so that delivery and removal run without it.
 */
#include "net/quic/foreign_relays.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

#include "base/runtime/race.hpp"
#include "base/runtime/waits.hpp"
#include "net/quic/relay_path.hpp"
#include "net/relay_client/relay_set.hpp"

namespace vortan::net::quic {

using runtime::Task;

namespace {

// Foreign relays' paths take the upper half of the relay paths' indices, so that their addresses
// never meet those of the node's own relays.
constexpr std::uint16_t kForeignIndexBase = 0x8000;

// Waiting one after another still takes only as long as the slowest: with one settled after 300 ms
// and the next after 700 ms, the whole wait is 700 ms. The vector is taken by value so that the
// coroutine keeps the connections alive.
Task<void> settle_all(std::vector<std::shared_ptr<relay_client::RelayConnection>> connections) {
  for (const auto& connection : connections) co_await connection->settled();
}

}  // namespace

ForeignRelays::ForeignRelays(std::shared_ptr<QuicEndpoint> endpoint, boost::asio::any_io_executor executor,
                             std::shared_ptr<const NodeKey> key, std::shared_ptr<const runtime::Clock> clock,
                             std::function<bool(const RelayUrl&)> is_own)
    : endpoint_(std::move(endpoint)), executor_(executor), clock_(clock), is_own_(std::move(is_own)) {
  relay_client::RelayEvents events;
  events.datagram = [this](const RelayUrl& relay, const EndpointId& from, std::span<const std::uint8_t> datagram) {
    on_datagram(relay, from, datagram);
  };
  events.peer_gone = [this](const RelayUrl& relay, const EndpointId& peer) { on_peer_gone(relay, peer); };
  // Every relay here is one a peer's address named.
  set_ = std::make_shared<relay_client::RelaySet>(relay_client::connection_executor(), std::move(key), std::move(clock),
                                                  std::move(events), platform::LookupParty::Peers);
}

ForeignRelays::~ForeignRelays() { close(); }

// `peer` is a reference, so it must stay valid until the targets are filled in; nothing after the
// wait for new relays reads it.
Task<std::vector<PathTarget>> ForeignRelays::targets(const EndpointId& peer, std::vector<RelayUrl> relays) {
  if (relays.size() > kMaxForeignRelaysPerAddress) relays.erase(relays.begin() + kMaxForeignRelaysPerAddress, relays.end());
  std::vector<PathTarget> found;
  std::vector<std::shared_ptr<relay_client::RelayConnection>> opened;
  bool start_sweep = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return found;
    for (const auto& url : relays) {
      auto entry = entries_.find(url);
      if (entry == entries_.end()) {
        // Only opening is capped: with kMaxForeignRelays open, a url already in the table still
        // yields a target, and a new one is skipped.
        if (entries_.size() >= kMaxForeignRelays || is_own_(url)) continue;
        auto connection = set_->connect(url);
        if (!connection) continue;
        // Starting at the present time gives a new relay the full idle period before its first
        // datagram.
        auto last_active = std::make_shared<std::atomic<std::uint64_t>>(clock_->now());
        // The counter's low 15 bits go under the base: 0 gives 0x8000, 1 gives 0x8001, and after
        // 0x7fff the indices start again at 0x8000.
        const auto index = static_cast<std::uint16_t>(kForeignIndexBase | (next_index_++ & 0x7fff));
        auto path = std::make_shared<RelayPath>(
            index, [set = set_, url, last_active, clock = clock_](const EndpointId& to, auto datagram) {
              last_active->store(clock->now());
              return set->send(url, to, datagram);
            });
        entry = entries_.emplace(url, Entry{endpoint_->add_path(path), path, std::move(last_active)}).first;
        opened.push_back(std::move(connection));
      }
      found.push_back(PathTarget{entry->second.id, entry->second.path->address_of(peer)});
    }
    // The flag is set under the same lock that close_idle clears it under, so a relay opened as a
    // sweep ends always gets a new one.
    if (!opened.empty() && !sweeping_) {
      sweeping_ = true;
      start_sweep = true;
    }
  }
  if (start_sweep) boost::asio::co_spawn(executor_, sweep(weak_from_this(), clock_, stop_), boost::asio::detached);
  // Losing the race to the timer drops no target: `found` is already complete.
  if (!opened.empty()) co_await runtime::race(settle_all(std::move(opened)), clock_->sleep(kForeignRelaySettle));
  co_return found;
}

void ForeignRelays::on_datagram(const RelayUrl& relay, const EndpointId& from, std::span<const std::uint8_t> datagram) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(relay);
    if (found == entries_.end()) return;
    // The copy keeps the path alive if the relay is dropped meanwhile, and shares its activity
    // counter with the table's entry.
    entry = found->second;
  }
  entry.last_active->store(clock_->now());
  endpoint_->deliver(entry.id, entry.path->address_of(from), datagram);
}

void ForeignRelays::on_peer_gone(const RelayUrl& relay, const EndpointId& peer) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(relay);
    if (found == entries_.end()) return;
    entry = found->second;
  }
  if (const auto address = entry.path->known_address_of(peer)) endpoint_->refused(entry.id, *address);
}

void ForeignRelays::release(const RelayUrl& url, const Entry& entry) {
  endpoint_->remove_path(entry.id);
  set_->remove(url);
}

void ForeignRelays::drop(const RelayUrl& url) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(url);
    if (found == entries_.end()) return;
    entry = std::move(found->second);
    entries_.erase(found);
  }
  release(url, entry);
}

bool ForeignRelays::close_idle() {
  const std::uint64_t now = clock_->now();
  std::map<RelayUrl, Entry> idle;
  bool left = false;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](auto& item) {
      // A datagram may stamp a later time than `now`, and the unsigned difference would then wrap
      // to a huge idle time. Otherwise, with now at 100, a stamp of 41 stays (59 s) and one of 40
      // goes (60 s).
      const std::uint64_t last = item.second.last_active->load();
      if (now < last || std::chrono::seconds(now - last) < kForeignRelayIdle) return false;
      idle.emplace(item.first, std::move(item.second));
      return true;
    });
    left = !entries_.empty();
    // The sweep ends with the last relay; the next relay opened starts another.
    if (!left) sweeping_ = false;
  }
  for (const auto& [url, entry] : idle) release(url, entry);
  return left;
}

std::vector<RelayUrl> ForeignRelays::urls() const {
  std::lock_guard lock(mutex_);
  std::vector<RelayUrl> urls;
  for (const auto& [url, entry] : entries_) urls.push_back(url);
  return urls;
}

void ForeignRelays::close() {
  std::map<RelayUrl, Entry> open;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    open.swap(entries_);
  }
  stop_.cancel();
  set_->close();
  for (const auto& [url, entry] : open) endpoint_->remove_path(entry.id);
}

Task<void> ForeignRelays::sweep(std::weak_ptr<ForeignRelays> relays, std::shared_ptr<const runtime::Clock> clock,
                                runtime::CancelToken stop) {
  // The strong reference lasts for one round only, so a sleeping sweep never keeps the object
  // alive.
  while (co_await runtime::sleep_or_cancelled(*clock, stop, kForeignRelaySweep) == runtime::SleepOutcome::Elapsed) {
    const auto held = relays.lock();
    if (!held || !held->close_idle()) co_return;
  }
}

}  // namespace vortan::net::quic
