// The relays the node keeps connections to, one connection per relay URL. A change of the list
// adds the new relays first and only then removes the old ones, so the node stays reachable
// through the change. Safe to use from any thread; one change at a time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>

#include "net/relay_client/connection.hpp"

namespace vortan::net::relay_client {

class RelaySet {
 public:
  // `named_by`: who chose the set's relays (RelayConnection).
  RelaySet(asio::any_io_executor executor, std::shared_ptr<const net::NodeKey> key,
           std::shared_ptr<const runtime::Clock> clock, RelayEvents events, platform::LookupParty named_by);
  // Closes every connection.
  ~RelaySet();
  RelaySet(const RelaySet&) = delete;
  RelaySet& operator=(const RelaySet&) = delete;

  // Brings the set to exactly `urls`: each new relay in ascending order, each waited for until it
  // is connected or its first attempt has failed; then each relay not in `urls`, in ascending order,
  // is closed. A relay in both keeps its connection. Requires: one call at a time.
  runtime::Task<void> apply(std::set<RelayUrl> urls);
  // Connects to the relay unless the set has it, and waits until that connection is up or its first
  // attempt has failed.
  runtime::Task<void> add(RelayUrl url);
  // Starts connecting to the relay unless the set has it; the new connection, or null.
  std::shared_ptr<RelayConnection> connect(RelayUrl url);
  // Closes the relay's connection, if the set has it.
  void remove(const RelayUrl& url);
  // Closes every connection and empties the set.
  void close();

  std::set<RelayUrl> urls() const;
  bool any_connected() const;
  // The relay through which peers reach this node: the connected relay chosen earlier while it stays
  // connected, else the lowest connected one; none while no relay is connected.
  std::optional<RelayUrl> home() const;
  // Queues the datagram for `to` through the relay. False when the relay is not in the set, not
  // connected, or its queue is full.
  bool send(const RelayUrl& via, const EndpointId& to, std::span<const std::uint8_t> datagram) const;
  // The status of the relay's connection; none when the relay is not in the set.
  std::optional<RelayStatus> status(const RelayUrl& relay) const;

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<const net::NodeKey> key_;
  std::shared_ptr<const runtime::Clock> clock_;
  RelayEvents events_;
  platform::LookupParty named_by_;
  mutable std::mutex mutex_;  // guards `connections_` and `home_`
  std::map<RelayUrl, std::shared_ptr<RelayConnection>> connections_;
  mutable std::optional<RelayUrl> home_;
};

}  // namespace vortan::net::relay_client
