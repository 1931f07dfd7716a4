// A link between two UDP sockets on 127.0.0.1 for tests, with the largest datagram a real path
// carries: what an endpoint sends to `address()` goes on to the far end, and what the far end
// answers comes back, on a thread of its own; a datagram longer than the link's largest is dropped,
// as a router drops a packet above its MTU that may not be fragmented. It counts the datagrams
// and bytes it carried toward the far end, by size. Safe to read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "net/endpoint_addr.hpp"
#include "net/quic/udp_path.hpp"

namespace vortan::testing {

class UdpLink {
 public:
  // Binds both sockets on 127.0.0.1; datagrams toward `far_end` above `largest_payload` bytes are
  // dropped. Throws std::system_error.
  UdpLink(const net::SocketAddr& far_end, std::size_t largest_payload);
  ~UdpLink();
  UdpLink(const UdpLink&) = delete;
  UdpLink& operator=(const UdpLink&) = delete;

  // Where the near end sends.
  net::SocketAddr address() const { return address_; }

  struct Carried {
    std::map<std::size_t, std::uint64_t> datagrams_by_size;  // toward the far end, carried
    std::uint64_t dropped = 0;                               // too long for the link
  };
  Carried carried() const;
  // Counts from now on.
  void reset();

 private:
  void serve();
  void forward(int from, int to, bool toward_far_end);

  int near_ = -1;  // faces the near end
  int far_ = -1;   // faces the far end, connected to it
  int wake_[2] = {-1, -1};
  std::size_t largest_;
  net::SocketAddr address_;
  mutable std::mutex mutex_;  // guards carried_
  Carried carried_;
  net::quic::SockAddr near_peer_{};  // the serving thread's own, once it runs
  bool near_known_ = false;
  std::thread thread_;
};

}  // namespace vortan::testing
