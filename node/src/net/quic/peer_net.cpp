/*
 * Builds and runs a node's peer network: a main QUIC endpoint, extra endpoints (lanes) that only
 * dial direct paths for bulk exchanges, and relay connections registered with the main endpoint as
 * further paths. start() assembles the parts, and follow_relays() keeps relays and STUN servers in
 * step with a watched list. Inbound connections go from the router to a task each, then to a task
 * per stream; outbound calls turn an address into path targets, dial them and open a stream. The
 * relay paths, applied relays, missed peers and seen peers each have their own mutex, and none is
 * held across a co_await.
 */
#include "net/quic/peer_net.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/logging.hpp"
#include "base/platform/name_lookup.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "net/quic/foreign_relays.hpp"
#include "net/quic/relay_path.hpp"
#include "net/quic/stun.hpp"
#include "net/quic/udp_path.hpp"

namespace vortan::net::quic {

namespace asio = boost::asio;
using runtime::Task;

namespace {

const logging::Logger kLog{logging::kPeerNetTarget};

MonotonicClock steady() {
  return [] { return std::chrono::steady_clock::now().time_since_epoch(); };
}

bool is_unspecified(const SocketAddr& addr) {
  const std::size_t size = addr.family == SocketAddr::Family::V4 ? 4 : 16;
  return std::all_of(addr.ip.begin(), addr.ip.begin() + static_cast<std::ptrdiff_t>(size),
                     [](std::uint8_t byte) { return byte == 0; });
}

// The addresses of the host's interfaces that are up, for a socket bound to all of them. IPv6
// link-local addresses are left out: they mean nothing without the dialler's interface.
std::vector<SocketAddr> interface_addresses(SocketAddr::Family family, std::uint16_t port) {
  std::vector<SocketAddr> found;
  ifaddrs* list = nullptr;
  // A failed listing gives no addresses, not an error: the callers go on with whatever other
  // addresses they have.
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || !(entry->ifa_flags & IFF_UP)) continue;
    SocketAddr addr;
    addr.port = port;
    if (family == SocketAddr::Family::V4 && entry->ifa_addr->sa_family == AF_INET) {
      addr.family = SocketAddr::Family::V4;
      std::memcpy(addr.ip.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
    } else if (family == SocketAddr::Family::V6 && entry->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) continue;
      addr.family = SocketAddr::Family::V6;
      std::memcpy(addr.ip.data(), &v6->sin6_addr, 16);
    } else {
      continue;
    }
    found.push_back(addr);
  }
  ::freeifaddrs(list);
  return found;
}

// The first IPv4 and the first IPv6 address of the look-up's answer, with the port.
std::vector<SocketAddr> first_of_each_family(const std::vector<asio::ip::address>& addresses, std::uint16_t port) {
  std::vector<SocketAddr> found;
  bool v4 = false;
  bool v6 = false;
  for (const auto& address : addresses) {
    // Takes the flag of the address's family by reference, so that setting it marks that family as
    // taken: of two IPv4 and three IPv6 answers one of each stays, in the order of the answer.
    bool& seen = address.is_v4() ? v4 : v6;
    if (seen) continue;
    seen = true;
    SocketAddr addr;
    addr.port = port;
    if (address.is_v4()) {
      const auto bytes = address.to_v4().to_bytes();
      std::copy(bytes.begin(), bytes.end(), addr.ip.begin());
    } else {
      addr.family = SocketAddr::Family::V6;
      const auto bytes = address.to_v6().to_bytes();
      std::copy(bytes.begin(), bytes.end(), addr.ip.begin());
      addr.scope_id = static_cast<std::uint32_t>(address.to_v6().scope_id());
    }
    found.push_back(addr);
  }
  return found;
}

SocketAddr any_address(SocketAddr::Family family, std::uint16_t port) {
  SocketAddr addr;
  addr.family = family;
  addr.port = port;
  return addr;
}

// Accepts connections until the endpoint closes, each served on a detached task (peer_net.hpp says
// why) that holds what it uses.
Task<void> run_router(std::shared_ptr<QuicEndpoint> endpoint, VortanHandler handler) {
  auto executor = co_await asio::this_coro::executor;
  // An empty result ends the loop. The handler is copied for each connection, because
  // serve_connection may swap its copy's shard handler for the peer's own.
  while (auto connection = co_await endpoint->accept()) {
    asio::co_spawn(executor, serve_connection(handler, std::move(*connection)), asio::detached);
  }
}

}  // namespace

// --- peers table -------------------------------------------------------------------------------

PeersTable::PeersTable(MonotonicClock clock) : clock_(clock ? std::move(clock) : steady()) {}

void PeersTable::touch(const EndpointId& id) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  seen_[id] = now;
}

// Requires mutex_ held. The age is cut to whole seconds before the comparison, so an entry 59.9 s
// old counts as 59 and would stay under a window of 60.
void PeersTable::prune(std::chrono::steady_clock::duration now) {
  std::erase_if(seen_, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= kPeerWindow;
  });
}

std::uint64_t PeersTable::prune_and_count() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  prune(now);
  return seen_.size();
}

std::vector<EndpointId> PeersTable::prune_and_list() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  prune(now);
  std::vector<EndpointId> ids;
  for (const auto& [id, at] : seen_) ids.push_back(id);
  return ids;
}

std::string_view path_label(std::optional<PeerPath> path) {
  if (!path) return "none";
  return *path == PeerPath::Direct ? "direct" : "relay";
}

// Reads host and port from each stun: URL and skips, without an error, those it cannot read:
// stun:host:3479?transport=udp gives host and 3479, stun:host gives kStunDefaultPort. The result
// keeps the list's order without duplicates, which matters to apply_stun_servers, as it uses the
// first few alone.
std::vector<std::pair<std::string, std::uint16_t>> stun_hosts(const Relays& list) {
  std::vector<std::pair<std::string, std::uint16_t>> hosts;
  for (const auto& relay : list.relays) {
    for (const auto& server : relay.ice_servers) {
      for (const auto& url : server.urls) {
        if (!url.starts_with("stun:")) continue;
        std::string_view rest = std::string_view(url).substr(5);
        rest = rest.substr(0, rest.find('?'));
        std::string host;
        std::string_view port_text;
        // An IPv6 literal needs its brackets: without them the split at the first colon leaves
        // another colon in the port text, and the digit test below rejects the URL.
        if (rest.starts_with('[')) {
          const auto close = rest.find(']');
          if (close == std::string_view::npos) continue;
          host = std::string(rest.substr(1, close - 1));
          rest = rest.substr(close + 1);
          if (!rest.empty() && rest.front() != ':') continue;
          if (!rest.empty()) port_text = rest.substr(1);
        } else {
          const auto colon = rest.find(':');
          host = std::string(rest.substr(0, colon));
          if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
        }
        std::uint16_t port = kStunDefaultPort;
        // The second test catches a colon with nothing after it: stun:host: is skipped, not given
        // the default port.
        if (!port_text.empty() || rest.ends_with(':')) {
          std::uint32_t value = 0;
          if (port_text.empty() || port_text.size() > 5 ||
              !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
          }
          for (char c : port_text) value = value * 10 + static_cast<std::uint32_t>(c - '0');
          if (value == 0 || value > 65'535) continue;
          port = static_cast<std::uint16_t>(value);
        }
        if (host.empty()) continue;
        const std::pair<std::string, std::uint16_t> entry{host, port};
        if (std::find(hosts.begin(), hosts.end(), entry) == hosts.end()) hosts.push_back(entry);
      }
    }
  }
  return hosts;
}

// --- PeerNet -----------------------------------------------------------------------------------

PeerNet::PeerNet(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<PeersTable> peers,
                 std::optional<std::set<RelayUrl>> applied_relays, EndpointId id)
    : endpoint_(std::move(endpoint)), peers_(std::move(peers)), id_(id), applied_relays_(std::move(applied_relays)) {}

PeerNet::~PeerNet() { close(); }

// Relay connections are closed first, then the lanes, and last the main endpoint that the relay
// paths lead into. Without start_relays both relay members are null. The destructor calls this
// again after an explicit close, so each part's close must bear being repeated.
void PeerNet::close() {
  if (foreign_relays_) foreign_relays_->close();
  if (relay_set_) relay_set_->close();
  for (const auto& lane : lanes_) lane->close();
  endpoint_->close();
}

// A quarter of the CPUs this process may run on by its affinity mask, which can be fewer than the
// machine has. 3 CPUs give no lane, 4 give one and 9 give two, up to kMaxSendLanes; if the mask
// cannot be read one CPU is assumed, and so no lane.
std::size_t default_send_lanes() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int available = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  if (available < 4) return 0;
  return std::min<std::size_t>(static_cast<std::size_t>(available) / 4, kMaxSendLanes);
}

// Takes no lock, and pick_send_lane, peers and close read lanes_ without one too: add lanes before
// the object is shared, as start does.
void PeerNet::add_send_lane(std::shared_ptr<QuicEndpoint> lane) { lanes_.push_back(std::move(lane)); }

std::shared_ptr<QuicEndpoint> PeerNet::pick_send_lane() const {
  // Ties go round: exchanges that start together pick before any of them has its connection.
  const std::size_t start = next_lane_.fetch_add(1, std::memory_order_relaxed);
  // The strict comparison keeps the first of equals, counted from start: with 2, 1 and 1
  // connections, start 1 picks the second lane and start 2 the third. Without lanes the loop is
  // not entered, so nothing is taken modulo zero, and the result is null.
  std::shared_ptr<QuicEndpoint> least;
  std::size_t fewest = 0;
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    const auto& lane = lanes_[(start + i) % lanes_.size()];
    const std::size_t count = lane->connection_count();
    if (!least || count < fewest) {
      least = lane;
      fewest = count;
    }
  }
  return least;
}

bool PeerNet::missed_direct_path(const EndpointId& id) const {
  std::lock_guard lock(missed_mutex_);
  const auto found = missed_direct_.find(id);
  return found != missed_direct_.end() && std::chrono::steady_clock::now() - found->second < kKnownDirectFor;
}

// Expired entries go first, and only a new peer at a full table costs the oldest entry its place.
// A peer already listed is renewed without evicting another, so the table stays within
// kMaxKnownDirect.
void PeerNet::note_missed_direct_path(const EndpointId& id) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(missed_mutex_);
  std::erase_if(missed_direct_, [&](const auto& entry) { return now - entry.second >= kKnownDirectFor; });
  if (!missed_direct_.contains(id) && missed_direct_.size() >= kMaxKnownDirect) {
    missed_direct_.erase(std::min_element(missed_direct_.begin(), missed_direct_.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  missed_direct_[id] = now;
}

// The direct targets for a dial from this lane. A path id belongs to the endpoint that gave it, so
// the lane is asked for its own, while the address already known for the peer comes from the main
// endpoint. Relay addresses are left out, since start binds lanes to UDP sockets alone; an empty
// result means the lane has nothing to dial.
std::vector<PathTarget> PeerNet::lane_targets(const QuicEndpoint& lane, const EndpointAddr& addr) const {
  std::vector<PathTarget> targets;
  auto add = [&](const SocketAddr& remote) {
    if (auto path = lane.udp_path_for(remote)) targets.push_back(PathTarget{*path, remote});
  };
  if (auto known = endpoint_->known_direct(addr.id)) add(*known);
  for (const auto& transport : addr.addrs) {
    if (const auto* direct = std::get_if<SocketAddr>(&transport)) add(*direct);
  }
  return targets;
}

void PeerNet::start_router(asio::any_io_executor executor, VortanHandler handler) {
  router_ = std::make_unique<runtime::TaskSet>(executor);
  router_->spawn(run_router(endpoint_, std::move(handler)));
}

void PeerNet::start_relays(asio::any_io_executor executor, const NodeKey& key,
                           std::shared_ptr<const runtime::Clock> clock) {
  relay_client::RelayEvents events;
  events.datagram = [this](const RelayUrl& relay, const EndpointId& from, std::span<const std::uint8_t> datagram) {
    on_relay_datagram(relay, from, datagram);
  };
  events.peer_gone = [this](const RelayUrl& relay, const EndpointId& peer) { on_relay_peer_gone(relay, peer); };
  auto secret = std::make_shared<const NodeKey>(node_secret_key(key));
  foreign_relays_ = std::make_shared<ForeignRelays>(endpoint_, executor, secret, clock, [this](const RelayUrl& url) {
    std::lock_guard lock(relay_paths_mutex_);
    return relay_paths_.contains(url);
  });
  relay_set_ = std::make_unique<relay_client::RelaySet>(relay_client::connection_executor(), std::move(secret),
                                                        std::move(clock), std::move(events),
                                                        platform::LookupParty::RelayList);
  // The constructor already recorded the starting list as applied, so apply_relays would see no
  // difference and not connect these; they are opened here.
  const auto start_list = applied_relays();
  for (const auto& url : start_list.value_or(std::set<RelayUrl>{})) add_relay(url);
}

// Puts the relay's path into the table before connecting, because on_relay_datagram drops what
// comes from a relay it does not find there. A relay already in the table keeps its path and id,
// so a repeated call only asks for the connection.
std::shared_ptr<relay_client::RelayConnection> PeerNet::add_relay(const RelayUrl& url) {
  {
    std::lock_guard lock(relay_paths_mutex_);
    if (!relay_paths_.contains(url)) {
      auto* set = relay_set_.get();
      auto path = std::make_shared<RelayPath>(next_relay_index_++, [set, url](const EndpointId& peer, auto datagram) {
        return set->send(url, peer, datagram);
      });
      relay_paths_.emplace(url, PathOfRelay{endpoint_->add_path(path), path});
    }
  }
  // One node key has one connection per relay: the one opened for dials gives way.
  foreign_relays_->drop(url);
  return relay_set_->connect(url);
}

// Undoes add_relay: the connection goes first, then the table entry, then the endpoint's path. The
// id is copied out so that remove_path runs after the mutex is released. A relay without an entry
// ends at the look-up.
void PeerNet::remove_relay(const RelayUrl& url) {
  relay_set_->remove(url);
  std::optional<PathId> path;
  {
    std::lock_guard lock(relay_paths_mutex_);
    const auto found = relay_paths_.find(url);
    if (found == relay_paths_.end()) return;
    path = found->second.id;
    relay_paths_.erase(found);
  }
  endpoint_->remove_path(*path);
}

// Hands a relayed datagram to the endpoint under the address the relay path gives for the sender's
// key. The entry is copied under the lock: its shared pointer keeps the path alive if remove_relay
// erases it meanwhile, and deliver runs without the mutex.
void PeerNet::on_relay_datagram(const RelayUrl& relay, const EndpointId& from, std::span<const std::uint8_t> datagram) {
  PathOfRelay entry;
  {
    std::lock_guard lock(relay_paths_mutex_);
    const auto found = relay_paths_.find(relay);
    if (found == relay_paths_.end()) return;
    entry = found->second;
  }
  endpoint_->deliver(entry.id, entry.path->address_of(from), datagram);
}

void PeerNet::on_relay_peer_gone(const RelayUrl& relay, const EndpointId& peer) {
  PathOfRelay entry;
  {
    std::lock_guard lock(relay_paths_mutex_);
    const auto found = relay_paths_.find(relay);
    if (found == relay_paths_.end()) return;
    entry = found->second;
  }
  // A peer this node never sent to over the relay has no address there, and nothing to give up.
  if (const auto address = entry.path->known_address_of(peer)) endpoint_->refused(entry.id, *address);
}

std::vector<PathTarget> PeerNet::relay_targets(const EndpointAddr& addr) const {
  std::vector<PathTarget> targets;
  std::lock_guard lock(relay_paths_mutex_);
  for (const auto& transport : addr.addrs) {
    const auto* relay = std::get_if<RelayUrl>(&transport);
    if (relay == nullptr) continue;
    const auto found = relay_paths_.find(*relay);
    if (found != relay_paths_.end()) targets.push_back(PathTarget{found->second.id, found->second.path->address_of(addr.id)});
  }
  return targets;
}

// Gathers targets in three steps: the node's own relays, then the peer's relays this node does not
// use, then the direct addresses the endpoint has a UDP path for. An empty result is no error
// here; dial throws on it.
Task<std::vector<PathTarget>> PeerNet::dial_targets(const EndpointAddr& addr) const {
  std::vector<PathTarget> targets = relay_targets(addr);
  // The copied shared pointer holds the object through the co_await below. The relays to ask for
  // are collected under the mutex and awaited after its release, as a lock held over a suspension
  // would block other threads and might be released on the wrong one.
  if (auto foreign = foreign_relays_) {
    std::vector<RelayUrl> beyond;
    {
      std::lock_guard lock(relay_paths_mutex_);
      for (const auto& transport : addr.addrs) {
        const auto* relay = std::get_if<RelayUrl>(&transport);
        if (relay != nullptr && !relay_paths_.contains(*relay)) beyond.push_back(*relay);
      }
    }
    if (!beyond.empty()) {
      const auto through = co_await foreign->targets(addr.id, std::move(beyond));
      targets.insert(targets.end(), through.begin(), through.end());
    }
  }
  for (const auto& transport : addr.addrs) {
    const auto* direct = std::get_if<SocketAddr>(&transport);
    if (direct == nullptr) continue;
    if (auto path = endpoint_->udp_path_for(*direct)) targets.push_back(PathTarget{*path, *direct});
  }
  co_return targets;
}

std::vector<RelayUrl> PeerNet::foreign_relays() const {
  return foreign_relays_ ? foreign_relays_->urls() : std::vector<RelayUrl>{};
}

// Moves the relays from the applied set to the wanted one: with A and B applied and B and C
// wanted, C is added, A removed and B left alone. set_difference needs sorted ranges, which
// std::set gives, and duplicates in urls collapse. Additions are waited for one by one before any
// removal, so the old relays stay until the new ones have settled.
Task<void> PeerNet::apply_relays(std::vector<RelayUrl> urls) {
  std::vector<RelayUrl> additions;
  std::vector<RelayUrl> removals;
  {
    std::lock_guard lock(relays_mutex_);
    // No set at all means the node was started with relays off, which a later list does not
    // change; a node with an empty set may still gain some.
    if (!applied_relays_) co_return;
    std::set<RelayUrl> wanted(urls.begin(), urls.end());
    std::set_difference(wanted.begin(), wanted.end(), applied_relays_->begin(), applied_relays_->end(),
                        std::back_inserter(additions));
    std::set_difference(applied_relays_->begin(), applied_relays_->end(), wanted.begin(), wanted.end(),
                        std::back_inserter(removals));
    *applied_relays_ = std::move(wanted);
  }
  for (const auto& url : additions) {
    if (auto connection = add_relay(url)) co_await connection->settled();
  }
  for (const auto& url : removals) remove_relay(url);
}

void PeerNet::touch_peer(const EndpointId& id) { peers_->touch(id); }

std::uint64_t PeerNet::peer_count() { return peers_->prune_and_count(); }

// Lists the peers seen within the window, whether connected now or not. A lane's entry overrides
// the endpoint's with Direct, since lanes dial direct paths only: a peer on a relay at the
// endpoint and also on a lane shows as direct.
std::vector<PeerStatus> PeerNet::peers() {
  const auto ids = peers_->prune_and_list();
  auto paths = endpoint_->peer_paths();
  for (const auto& lane : lanes_) {
    for (const auto& [id, path] : lane->peer_paths()) paths.insert_or_assign(id, PeerPath::Direct);
  }
  std::vector<PeerStatus> found;
  for (const auto& id : ids) {
    const auto path = paths.find(id);
    found.push_back(PeerStatus{id, path == paths.end() ? std::nullopt : std::optional<PeerPath>(path->second)});
  }
  return found;
}

Task<void> PeerNet::apply_stun_servers(const Relays& list) {
  std::vector<SocketAddr> servers;
  // Only the first few names are looked up: a list cannot make the node resolve without end.
  auto hosts = stun_hosts(list);
  if (hosts.size() > kMaxStunServers) hosts.resize(kMaxStunServers);
  for (const auto& [host, port] : hosts) {
    // Brackets keep an IPv6 literal's colons apart from the port's. What parses needs no look-up;
    // a host name does not parse and is resolved below, where a look-up without addresses adds
    // nothing.
    const std::string literal = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (auto addr = SocketAddr::parse(literal + ":" + std::to_string(port))) {
      servers.push_back(*addr);
      continue;
    }
    const auto answer = co_await platform::look_up(host, platform::LookupParty::RelayList, kStunLookupLimit);
    const auto resolved = first_of_each_family(answer.addresses, port);
    servers.insert(servers.end(), resolved.begin(), resolved.end());
  }
  endpoint_->set_stun_servers(std::move(servers));
}

bool PeerNet::relay_reachable() const { return relay_set_ && relay_set_->any_connected(); }

std::optional<std::set<RelayUrl>> PeerNet::applied_relays() const {
  std::lock_guard lock(relays_mutex_);
  return applied_relays_;
}

std::vector<RelayUrl> PeerNet::relay_map() const {
  if (!relay_set_) return {};
  const auto urls = relay_set_->urls();
  return {urls.begin(), urls.end()};
}

// What other nodes can be told to dial: the home relay if there is one, the bound addresses and
// the public ones the endpoint knows. A socket bound to all interfaces has no address worth
// telling, so the interfaces' addresses take its place, with the socket's port.
EndpointAddr PeerNet::addr() const {
  EndpointAddr address;
  address.id = id_;
  if (relay_set_) {
    if (auto home = relay_set_->home()) address.addrs.insert(std::move(*home));
  }
  for (const auto& local : endpoint_->udp_addresses()) {
    if (!is_unspecified(local)) {
      address.addrs.insert(local);
      continue;
    }
    for (const auto& found : interface_addresses(local.family, local.port)) address.addrs.insert(found);
  }
  for (const auto& seen : endpoint_->public_addresses()) address.addrs.insert(seen);
  return address;
}

// --- start and relays ----------------------------------------------------------------------------

Task<std::shared_ptr<PeerNet>> start(std::optional<std::vector<RelayUrl>> relay_urls,
                                     const config::NetworkConfig& network, const NodeKey& key,
                                     std::shared_ptr<ShardHandler> handler, PeerNetOptions options) {
  // Kept apart from an empty list: no value leaves relays off for good, while an empty one starts
  // them with nothing to connect to.
  std::optional<std::set<RelayUrl>> applied;
  if (relay_urls) applied.emplace(relay_urls->begin(), relay_urls->end());
  options.quic.accept_alpn.reset();
  if (handler) options.quic.accept_alpn = std::string(kAlpn);
  // A stream past its peer's request rate is refused as the request server refuses a request the
  // provider cannot take now.
  options.quic.rate_refusal =
      wire::to_json_text(wire::Response::failure(std::string(vortan::error_code_name(ErrorCode::NotReady)))) + "\n";

  auto endpoint = std::make_shared<QuicEndpoint>(key, options.quic);
  endpoint->bind_udp(any_address(SocketAddr::Family::V4, network.iroh_port));
  try {
    endpoint->bind_udp(any_address(SocketAddr::Family::V6, 0));
  } catch (const NodeError&) {
    // A host without IPv6 is reached over IPv4 alone.
  }

  {
    // Loopback addresses reach nobody else: they are never a candidate.
    std::vector<SocketAddr> candidates;
    for (const auto& local : endpoint->udp_addresses()) {
      for (const auto& found : interface_addresses(local.family, local.port)) {
        const bool loopback = found.family == SocketAddr::Family::V4 ? found.ip[0] == 127
                                                                     : found.ip == std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (!loopback) candidates.push_back(found);
      }
    }
    endpoint->set_local_candidates(std::move(candidates));
  }
  auto peers = std::make_shared<PeersTable>(std::move(options.clock));
  const bool relays_enabled = applied.has_value();
  auto net = std::make_shared<PeerNet>(endpoint, peers, std::move(applied), key.public_key());
  {
    // The lanes dial out only: nobody learns their ports, and whatever comes in is refused.
    QuicSettings lane_settings = options.quic;
    lane_settings.accept_alpn.reset();
    const std::size_t lanes = options.send_lanes.value_or(default_send_lanes());
    for (std::size_t i = 0; i < lanes; ++i) {
      auto lane = std::make_shared<QuicEndpoint>(key, lane_settings);
      // Binds the families the main endpoint got, each on a port of the system's choosing, so a
      // host without IPv6 is not asked for it again.
      for (const auto& local : endpoint->udp_addresses()) lane->bind_udp(any_address(local.family, 0));
      net->add_send_lane(std::move(lane));
    }
  }
  if (relays_enabled) {
    std::shared_ptr<const runtime::Clock> clock = options.relay_clock;
    if (!clock) clock = std::make_shared<const runtime::SystemClock>();
    auto executor = co_await asio::this_coro::executor;
    net->start_relays(executor, key, std::move(clock));
  }
  if (handler) {
    VortanHandler vortan{std::move(handler), peers, options.serve_clock};
    auto executor = co_await asio::this_coro::executor;
    net->start_router(executor, std::move(vortan));
  }
  co_return net;
}

namespace {

// Takes shared pointers by value, so its frame keeps both objects alive over the waits. The STUN
// names are looked up only once the added relays have settled.
Task<void> apply_list(std::shared_ptr<PeerNet> net, std::shared_ptr<const Relays> list) {
  const auto urls = list->relay_urls();
  co_await net->apply_relays(std::vector<RelayUrl>(urls.begin(), urls.end()));
  co_await net->apply_stun_servers(*list);
}

}  // namespace

Task<void> follow_relays(runtime::WatchReceiver<std::shared_ptr<const Relays>> relays, std::shared_ptr<PeerNet> net,
                         runtime::CancelToken cancel) {
  while (true) {
    // The race's index tells who won, and 0 is the stop. A false result from changed() ends the
    // loop too, while a null list is skipped and the next change awaited.
    auto outcome = co_await runtime::race(cancel.cancelled(), relays.changed());
    if (outcome.index() == 0) co_return;
    if (!std::get<1>(outcome)) co_return;
    const auto list = relays.borrow();
    if (!list) continue;
    // Both steps wait on the network (a relay's first connection, the STUN servers' names): the
    // stop does not wait for them.
    auto applying = apply_list(net, list);
    const auto applied = co_await runtime::race(cancel.cancelled(), std::move(applying));
    if (applied.index() == 0) co_return;
  }
}

// --- serving -----------------------------------------------------------------------------------

Task<void> serve_connection(VortanHandler handler, QuicConnection connection) {
  handler.peers->touch(connection.remote_id());
  // Every stream of the connection is the same peer's: what it may make the handler do is its own.
  if (auto own = handler.handler->for_peer(hex::encode(connection.remote_id()))) handler.handler = std::move(own);
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    std::optional<BidiStream> stream;
    try {
      stream.emplace(co_await connection.accept_bidi_stream());
    } catch (const NodeError&) {
      co_return;  // the connection ended; its streams' tasks go on by themselves
    }
    // Streams are served side by side; each task gets its own shared pointer to the handler, so it
    // can outlast this loop.
    asio::co_spawn(executor,
                   serve_stream(std::move(stream->send), std::move(stream->receive), handler.handler, handler.clock),
                   asio::detached);
  }
}

Task<void> serve_stream(std::unique_ptr<ByteWriter> send, std::unique_ptr<ByteReader> receive,
                        std::shared_ptr<ShardHandler> handler, std::shared_ptr<const runtime::Clock> clock) {
  // Failures are caught and logged here because asio::detached discards a task's exception, and
  // nothing else would tell of it. Exceptions of other types become a NodeError for the same log
  // line.
  std::optional<NodeError> failure;
  try {
    co_await serve_request(std::move(receive), std::move(send), std::move(handler), std::move(clock));
  } catch (const NodeError& error) {
    failure = error;
  } catch (...) {
    failure = NodeError::from_current_exception();
  }
  if (failure) kLog.debug("yêu cầu vortan/1 lỗi", {{"error", failure->display()}});
}

// --- client ------------------------------------------------------------------------------------

namespace {

// The exchange's stream on a connection just made: the peer is recorded as seen.
Task<StreamTriple> stream_on(PeerNet& net, QuicConnection connection) {
  // Touched before the stream opens, so a peer whose stream fails still counts as seen.
  net.touch_peer(connection.remote_id());
  BidiStream stream = co_await connection.open_bidi_stream();
  co_return StreamTriple{std::move(connection), std::move(stream.send), std::move(stream.receive)};
}

// The endpoint's connection to the holder of the address, over every target it lists.
Task<QuicConnection> dial(const PeerNet& net, const EndpointAddr& addr) {
  std::vector<PathTarget> targets = co_await net.dial_targets(addr);
  if (targets.empty()) throw NodeError::network("no reachable address for the endpoint");
  co_return co_await net.endpoint().connect(addr.id, std::move(targets));
}

}  // namespace

Task<StreamTriple> open_stream(std::shared_ptr<PeerNet> net, EndpointAddr addr) {
  QuicConnection connection = co_await dial(*net, addr);
  co_return co_await stream_on(*net, std::move(connection));
}

namespace {

// How long a bulk exchange waits for the endpoint's punching to find a peer's direct path before it
// goes over the endpoint as any other exchange, and how often it looks.
constexpr runtime::Duration kDirectPathWait = std::chrono::seconds(1);
constexpr runtime::Duration kDirectPathPoll = std::chrono::milliseconds(10);
// How long a lane's failed dial leaves the race to the endpoint's: longer than any dial takes.
constexpr runtime::Duration kLaneFailureHold = std::chrono::minutes(10);

// The lane's dial of the peer's direct paths. A failure does not decide the race: the endpoint's
// dial does, which it starts at once (`failed`).
Task<QuicConnection> lane_dial(std::shared_ptr<QuicEndpoint> lane, EndpointId id, std::vector<PathTarget> targets,
                               runtime::CancelToken failed) {
  // C++ allows no co_await inside a catch block, so the error is kept and dealt with after it:
  // cancel the token to start the endpoint's dial, wait out the hold, then throw. Errors other
  // than NodeError are not held back.
  std::optional<NodeError> failure;
  try {
    co_return co_await lane->connect(id, std::move(targets));
  } catch (const NodeError& error) {
    failure = error;
  }
  failed.cancel();
  co_await runtime::SystemClock{}.sleep(kLaneFailureHold);
  throw *failure;
}

// The endpoint's dial, as open_stream makes it, kDialStagger after the lane's began, or as soon as
// the lane's has failed: a peer whose direct paths refuse is not kept waiting for the stagger.
Task<QuicConnection> staggered_dial(std::shared_ptr<PeerNet> net, EndpointAddr addr, runtime::CancelToken lane_failed) {
  // Whichever ends first, the stagger or the lane's failure, lets the dial begin; a lane that
  // connects within the stagger wins before this dial has started.
  co_await runtime::race(runtime::SystemClock{}.sleep(kDialStagger), lane_failed.cancelled());
  co_return co_await dial(*net, addr);
}

// Whether the endpoint comes to know a direct path to the peer (its connection's punching finds
// one) within kDirectPathWait.
Task<bool> direct_path_found(const PeerNet& net, const EndpointId& id) {
  const auto until = std::chrono::steady_clock::now() + kDirectPathWait;
  // The path is looked for before the deadline is tested, so one found during the last sleep still
  // counts.
  while (!net.endpoint().known_direct(id)) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await runtime::SystemClock{}.sleep(kDirectPathPoll);
  }
  co_return true;
}

}  // namespace

// Opens a stream for a bulk exchange, over a lane where a direct path exists and over the main
// endpoint otherwise. With no lane, or with no direct target for a peer noted as missed, it is
// plain open_stream. With targets, the lane's dial races the endpoint's later one, and the stream
// opens on the winner.
Task<StreamTriple> open_bulk_stream(std::shared_ptr<PeerNet> net, EndpointAddr addr) {
  auto lane = net->pick_send_lane();
  if (!lane) co_return co_await open_stream(std::move(net), std::move(addr));
  std::vector<PathTarget> targets = net->lane_targets(*lane, addr);
  if (targets.empty() && !net->missed_direct_path(addr.id)) {
    // No direct path known: the endpoint's connection, over the relay, punches for one. Once it
    // has one the lane dials it; else the exchange goes on this connection.
    QuicConnection first = co_await dial(*net, addr);
    const bool found = co_await direct_path_found(*net, addr.id);
    // Asked again because punching may have made the peer's direct address known. It can still
    // come back empty when the lane has no path for that address, and the peer is then noted as
    // missed, just as when the wait runs out.
    if (found) targets = net->lane_targets(*lane, addr);
    if (targets.empty()) {
      net->note_missed_direct_path(addr.id);
      co_return co_await stream_on(*net, std::move(first));
    }
    first.close(0, "done");
  }
  if (targets.empty()) co_return co_await open_stream(std::move(net), std::move(addr));
  runtime::CancelToken lane_failed;
  auto outcome = co_await runtime::race(lane_dial(lane, addr.id, std::move(targets), lane_failed),
                                        staggered_dial(net, addr, lane_failed));
  QuicConnection connection = std::visit([](auto& won) { return std::move(won); }, outcome);
  co_return co_await stream_on(*net, std::move(connection));
}

Task<wire::Response> request(std::shared_ptr<PeerNet> net, EndpointAddr addr, wire::Request message) {
  // One exchange from dial to close: a JSON line out, the sending side finished so that the peer
  // sees the request's end, one line back. The triple stays in scope throughout, as the reader
  // takes over only the receiving half and the connection is still needed for the close.
  StreamTriple triple = co_await open_stream(std::move(net), std::move(addr));
  co_await wire::write_json_line(*triple.send, message);
  co_await triple.send->finish();
  BufferedReader reader(std::move(triple.receive));
  wire::Response response = co_await wire::read_json_line<wire::Response>(reader);
  triple.connection.close(0, "done");
  co_return response;
}

std::string addr_json(const PeerNet& net) { return endpoint_addr_json(net.addr()); }

// The qualifier picks the function of the outer namespace that takes an address, not this one of
// the same name. The parameter net does not get in the way, since a name before :: is looked up
// among namespaces and types only.
std::optional<std::string> relay_addr_json(const PeerNet& net) { return net::relay_addr_json(net.addr()); }

}  // namespace vortan::net::quic
