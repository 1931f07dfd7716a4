// The relay server's authenticated clients: the frames waiting for each, and the table that routes
// a datagram to its destination's connection. Safe to use from any thread: each connection runs on
// a strand of its own and hands datagrams to the others' queues from there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
class Client : public std::enable_shared_from_this<Client> {
 public:
  // `executor` is the strand of the client's connection. The hub keeps the total of every client's
  // queue and outlives its clients.
  Client(asio::any_io_executor executor, const EndpointId& id, Hub& hub);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const EndpointId& id() const { return id_; }
  // Whether a newer connection under the same id took this one's place.
  bool replaced() const;

  // False when the frame was dropped because the client is too far behind, the server's queues are
  // full, or the client is going. A client's queue holds at most its share of the server's total
  // (4 MiB, or less with many clients), so clients that do not read cannot take the room of those
  // that do. A client whose queue has stayed full for the hub's stall time is closed: it does not
  // read.
  bool deliver(Bytes frame);
  // Moves the queued frames, in the order delivered, into `frames` (which it empties first), at
  // least one and up to kWriteBatchBytes of them, waiting while there is none; false once the queue
  // is closed. The frames count against the queue until the next call, which means that they have
  // been written. Requires: one call at a time, on the client's strand.
  Task<bool> next(std::vector<Bytes>& frames);
  // Takes no more frames; a waiting next() returns false.
  void close();
  // Closes the queue because a newer connection took the id, so the write loop can tell the peer why.
  void replace();
  // What ends the client's connection when it stalls (a write to a peer that does not read waits
  // on its socket, not on the queue); it runs on the client's strand. None once the session is
  // leaving. Requires: called on the client's strand.
  void on_stall(std::function<void()> end);

 private:
  struct Doorbell;

  void ring();
  void stalled();
  // Drops queued frames of the sender that holds most of the queue, newest first, while that
  // sender holds more than `sender` would with `size` bytes more and the frame does not fit.
  // Returns the bytes dropped. Requires: mutex_ held.
  std::size_t make_room(const std::optional<EndpointId>& sender, std::size_t size);

  const EndpointId id_{};
  const asio::any_io_executor executor_;
  Hub& hub_;
  std::unique_ptr<Doorbell> doorbell_;  // rung when frames arrive or the queue closes
  mutable std::mutex mutex_;            // guards the members below
  std::deque<Bytes> frames_;
  std::map<EndpointId, std::size_t> by_sender_;  // bytes of frames_ that each sender's datagrams take
  std::size_t queued_bytes_ = 0;   // of the frames queued and of those being written
  std::size_t writing_bytes_ = 0;  // of the frames the last next() handed out
  std::optional<std::chrono::steady_clock::time_point> full_since_;
  bool closed_ = false;
  bool replaced_ = false;
  std::function<void()> end_connection_;  // touched on the client's strand only
};

// The most bytes of frames that one turn of a client's write loop takes from its queue.
inline constexpr std::size_t kWriteBatchBytes = 256 * 1024;

// The registered clients by endpoint id: at most one connection per id.
class Hub {
 public:
  Hub(std::size_t max_queued_bytes, std::chrono::milliseconds stalled_client_time)
      : max_queued_bytes_(max_queued_bytes), stalled_client_time_(stalled_client_time) {}

  // Registers the client, replacing (and ending) an earlier connection under the same id.
  void add(const std::shared_ptr<Client>& client);
  void remove(const std::shared_ptr<Client>& client);
  // Lets go of every client as the server stops, before its io_context goes: the client queues
  // belong to the context, and the sessions that the stop leaves suspended are destroyed with it.
  void release_all();
  // Hands the datagram to its destination, or tells the sender the destination is not here.
  void forward(const std::shared_ptr<Client>& from, const EndpointId& to, std::span<const std::uint8_t> datagram);

 private:
  friend class Client;

  // The bytes one client's queue may hold now: the total shared out among the registered clients.
  std::size_t share() const;

  const std::size_t max_queued_bytes_;
  const std::chrono::milliseconds stalled_client_time_;
  std::atomic<std::size_t> queued_bytes_{0};  // of all clients together
  std::atomic<std::size_t> registered_{0};    // the size of `clients_`
  std::mutex mutex_;                          // guards `clients_` and the order of the registration lines
  std::map<EndpointId, std::shared_ptr<Client>> clients_;
};

}  // namespace vortan::tools::relay
