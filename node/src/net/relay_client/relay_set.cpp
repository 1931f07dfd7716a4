/*
 * Keeps one shared connection per relay URL in an ordered map and answers questions about the set
 * by asking each connection for its status. The mutex covers the map and the remembered home
 * relay; waiting for a connection, closing one and sending through one happen after it is
 * released, on a shared pointer taken out under the lock. apply() is built from add() and
 * remove(), and add() from connect(), so changes to one relay and to the whole list follow the
 * same path.
 */
#include "net/relay_client/relay_set.hpp"

#include <utility>
#include <vector>

namespace vortan::net::relay_client {

RelaySet::RelaySet(asio::any_io_executor executor, std::shared_ptr<const net::NodeKey> key,
                   std::shared_ptr<const runtime::Clock> clock, RelayEvents events, platform::LookupParty named_by)
    : executor_(std::move(executor)),
      key_(std::move(key)),
      clock_(std::move(clock)),
      events_(std::move(events)),
      named_by_(named_by) {}

RelaySet::~RelaySet() { close(); }

void RelaySet::close() {
  // The map is emptied under the lock but the connections are closed outside it: no event may run
  // after a connection's close() returns, so close() may have to wait for a running one, which
  // could itself be calling into this set. A second call finds an empty map and does nothing.
  std::map<RelayUrl, std::shared_ptr<RelayConnection>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(connections_);
    home_.reset();
  }
  for (auto& [url, connection] : closing) connection->close();
}

runtime::Task<void> RelaySet::apply(std::set<RelayUrl> urls) {
  // Chosen before the first wait, so a relay that someone adds while this runs is not removed.
  // With A and B in the set and `urls` B and C, A is marked, B is skipped by add(), C is waited
  // for, and then A is closed.
  std::vector<RelayUrl> removals;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [url, connection] : connections_) {
      if (!urls.contains(url)) removals.push_back(url);
    }
  }
  for (const auto& url : urls) co_await add(url);
  for (const auto& url : removals) remove(url);
}

std::shared_ptr<RelayConnection> RelaySet::connect(RelayUrl url) {
  std::lock_guard lock(mutex_);
  // The check and the insertion share one lock, so two callers with the same URL cannot both
  // create a connection.
  if (connections_.contains(url)) return nullptr;
  auto connection = std::make_shared<RelayConnection>(executor_, url, key_, clock_, events_, named_by_);
  connections_.emplace(std::move(url), connection);
  return connection;
}

runtime::Task<void> RelaySet::add(RelayUrl url) {
  const auto connection = connect(std::move(url));
  // A relay already in the set gives null and is not waited for, even if its first attempt is
  // still running. The local pointer keeps a new connection alive if remove() drops it from the
  // map meanwhile.
  if (connection) co_await connection->settled();
}

void RelaySet::remove(const RelayUrl& url) {
  std::shared_ptr<RelayConnection> connection;
  {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(url);
    if (found == connections_.end()) return;
    connection = std::move(found->second);
    connections_.erase(found);
  }
  connection->close();
}

std::set<RelayUrl> RelaySet::urls() const {
  std::lock_guard lock(mutex_);
  std::set<RelayUrl> urls;
  for (const auto& [url, connection] : connections_) urls.insert(url);
  return urls;
}

bool RelaySet::any_connected() const {
  std::lock_guard lock(mutex_);
  for (const auto& [url, connection] : connections_) {
    if (connection->status().connected) return true;
  }
  return false;
}

std::optional<RelayUrl> RelaySet::home() const {
  std::lock_guard lock(mutex_);
  // Keeps the earlier choice so that home does not jump whenever a lower relay connects. If B was
  // chosen while A was down, B stays home after A connects; once a call finds B disconnected, A
  // takes over. The choice is re-examined only when home() is called.
  if (home_) {
    const auto found = connections_.find(*home_);
    if (found != connections_.end() && found->second->status().connected) return home_;
  }
  home_.reset();
  for (const auto& [url, connection] : connections_) {
    if (connection->status().connected) {
      home_ = url;
      break;
    }
  }
  return home_;
}

bool RelaySet::send(const RelayUrl& via, const EndpointId& to, std::span<const std::uint8_t> datagram) const {
  std::shared_ptr<RelayConnection> connection;
  {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(via);
    if (found == connections_.end()) return false;
    // The copied pointer keeps the connection alive through send() even if remove() erases it
    // after the lock is released.
    connection = found->second;
  }
  return connection->send(to, datagram);
}

std::optional<RelayStatus> RelaySet::status(const RelayUrl& relay) const {
  std::lock_guard lock(mutex_);
  const auto found = connections_.find(relay);
  if (found == connections_.end()) return std::nullopt;
  return found->second->status();
}

}  // namespace vortan::net::relay_client
