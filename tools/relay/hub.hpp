// The relay server's authenticated clients: the frames waiting for each, and the table that routes
// a datagram to its destination's connection. The server runs on one thread: nothing here takes a
// lock, and none of it may be used from another thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "net/relay_protocol/endpoint_id.hpp"

namespace vortan::tools::relay {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;
using Bytes = std::vector<std::uint8_t>;
using net::relay_protocol::EndpointId;

// Every part of the server logs under one target, so an operator filters the program with one name.
inline constexpr logging::Logger kLog("vortan_relay");

std::string id_text(const EndpointId& id);

class Hub;

// One authenticated client and the frames queued for its connection.
class Client {
 public:
  // The hub keeps the total of every client's queue and outlives its clients.
  Client(asio::any_io_executor executor, const EndpointId& id, Hub& hub);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const EndpointId& id() const { return id_; }
  // Whether a newer connection under the same id took this one's place.
  bool replaced() const { return replaced_; }

  // False when the frame was dropped because the client is too far behind, the server's queues are
  // full, or the client is going. A client whose queue has stayed full for the hub's stall time is
  // closed: it does not read.
  bool deliver(Bytes frame);
  // The next queued frame, in the order delivered; none once the queue is closed.
  // Requires: one call at a time.
  Task<std::optional<Bytes>> next();
  // Takes no more frames; a waiting next() returns none.
  void close();
  // Closes the queue because a newer connection took the id, so the write loop can tell the peer why.
  void replace();
  // What ends the client's connection when it stalls (a write to a peer that does not read waits
  // on its socket, not on the queue); none once the session is leaving.
  void on_stall(std::function<void()> end) { end_connection_ = std::move(end); }

 private:
  struct Queue;

  EndpointId id_{};
  Hub& hub_;
  std::unique_ptr<Queue> queue_;
  std::size_t queued_bytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> full_since_;
  std::function<void()> end_connection_;
  bool replaced_ = false;
};

// The registered clients by endpoint id: at most one connection per id.
class Hub {
 public:
  Hub(std::size_t max_queued_bytes, std::chrono::milliseconds stalled_client_time)
      : max_queued_bytes_(max_queued_bytes), stalled_client_time_(stalled_client_time) {}

  // Registers the client, replacing (and ending) an earlier connection under the same id.
  void add(const std::shared_ptr<Client>& client);
  void remove(const std::shared_ptr<Client>& client);
  // Hands the datagram to its destination, or tells the sender the destination is not here.
  void forward(const std::shared_ptr<Client>& from, const EndpointId& to, std::span<const std::uint8_t> datagram);

 private:
  friend class Client;

  std::map<EndpointId, std::shared_ptr<Client>> clients_;
  std::size_t max_queued_bytes_;
  std::chrono::milliseconds stalled_client_time_;
  std::size_t queued_bytes_ = 0;  // of all clients together
};

}  // namespace vortan::tools::relay
