// The relay server's authenticated clients: the frames waiting for each, and the table that routes
// a datagram to its destination's connection. The server runs on one thread: nothing here takes a
// lock, and none of it may be used from another thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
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

// One authenticated client and the frames queued for its connection.
class Client {
 public:
  Client(asio::any_io_executor executor, const EndpointId& id);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const EndpointId& id() const { return id_; }
  // Whether a newer connection under the same id took this one's place.
  bool replaced() const { return replaced_; }

  // False when the frame was dropped because the client is too far behind or is going.
  bool deliver(Bytes frame);
  // The next queued frame, in the order delivered; none once the queue is closed.
  // Requires: one call at a time.
  Task<std::optional<Bytes>> next();
  // Takes no more frames; a waiting next() returns none.
  void close();
  // Closes the queue because a newer connection took the id, so the write loop can tell the peer why.
  void replace();

 private:
  struct Queue;

  EndpointId id_{};
  std::unique_ptr<Queue> queue_;
  std::size_t queued_bytes_ = 0;
  bool replaced_ = false;
};

// The registered clients by endpoint id: at most one connection per id.
class Hub {
 public:
  // Registers the client, replacing (and ending) an earlier connection under the same id.
  void add(const std::shared_ptr<Client>& client);
  void remove(const std::shared_ptr<Client>& client);
  // Hands the datagram to its destination, or tells the sender the destination is not here.
  void forward(const std::shared_ptr<Client>& from, const EndpointId& to, std::span<const std::uint8_t> datagram);

 private:
  std::map<EndpointId, std::shared_ptr<Client>> clients_;
};

}  // namespace vortan::tools::relay
