// A STUN server for tests: a UDP socket that answers every binding request with the address the
// request came from, on a thread of its own, and counts what it received; and a UDP socket that
// only counts the datagrams sent to it, to see what an endpoint can be made to send where.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "net/endpoint_addr.hpp"

namespace vortan::testing {

class UdpCounter {
 public:
  // Binds `local` ("127.0.0.1:0" picks a port). Throws std::system_error.
  // With `answer_stun`, binding requests are answered, but the first `lose_first` of them are not,
  // as if they had been lost on the way.
  explicit UdpCounter(const net::SocketAddr& local, bool answer_stun = false, std::size_t lose_first = 0);
  ~UdpCounter();
  UdpCounter(const UdpCounter&) = delete;
  UdpCounter& operator=(const UdpCounter&) = delete;

  net::SocketAddr address() const { return address_; }
  std::size_t received() const { return received_.load(); }
  // Sends one datagram from this socket.
  void send(const net::SocketAddr& to, const std::vector<std::uint8_t>& bytes) const;

 private:
  void serve();

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  bool answer_stun_ = false;
  std::size_t lose_first_ = 0;  // touched by the serving thread only, once it runs
  net::SocketAddr address_;
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

// A STUN server on `local`; it leaves the first `lose_first` binding requests unanswered.
class StunResponder : public UdpCounter {
 public:
  explicit StunResponder(const net::SocketAddr& local, std::size_t lose_first = 0)
      : UdpCounter(local, true, lose_first) {}
};

}  // namespace vortan::testing
