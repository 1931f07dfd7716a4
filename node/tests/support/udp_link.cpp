/*
 * Relays datagrams between two loopback sockets on one thread, which polls both sockets and a wake
 * pipe and lets forward empty whichever is ready. The size limit and the counts apply only toward
 * the far end. The counts are shared with callers under mutex_, while the near end's address is
 * used by the serving thread alone. The destructor wakes and joins that thread before it closes
 * the descriptors.
 */
#include "support/udp_link.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

namespace vortan::testing {

namespace {

int bound_socket(net::SocketAddr& bound) {
  const auto local = net::quic::to_sockaddr(*net::SocketAddr::parse("127.0.0.1:0"));
  // Non-blocking, because forward reads until recvfrom finds nothing; a blocking socket would hold
  // the thread there, away from the other socket and the wake pipe.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, local.get(), local.size) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    throw std::system_error(error, std::generic_category(), "cannot bind a UDP socket on 127.0.0.1");
  }
  // Room for the bursts a sender lets go at once, which the test's reader takes a little later.
  const int buffer = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  net::quic::SockAddr address;
  address.size = sizeof address.storage;
  ::getsockname(fd, address.get(), &address.size);
  bound = net::quic::from_sockaddr(address.get());
  return fd;
}

}  // namespace

UdpLink::UdpLink(const net::SocketAddr& far_end, std::size_t largest_payload) : largest_(largest_payload) {
  net::SocketAddr unused;
  near_ = bound_socket(address_);
  far_ = bound_socket(unused);
  const auto target = net::quic::to_sockaddr(far_end);
  // Connecting a UDP socket fixes its peer: forward can use send without an address, and the
  // kernel delivers only datagrams that come from the far end.
  if (::connect(far_, target.get(), target.size) != 0 || ::pipe(wake_) != 0) {
    const int error = errno;
    ::close(near_);
    ::close(far_);
    throw std::system_error(error, std::generic_category(), "cannot reach " + far_end.text());
  }
  thread_ = std::thread([this] { serve(); });
}

UdpLink::~UdpLink() {
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(near_);
  ::close(far_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

UdpLink::Carried UdpLink::carried() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller's numbers do not change while the link runs on.
  return carried_;
}

void UdpLink::reset() {
  std::lock_guard lock(mutex_);
  carried_ = Carried{};
}

void UdpLink::serve() {
  while (true) {
    std::array<pollfd, 3> waits{pollfd{near_, POLLIN, 0}, pollfd{far_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      // A signal only restarts the wait; any other poll error ends the thread.
      if (errno == EINTR) continue;
      return;
    }
    if (waits[2].revents != 0) return;
    if (waits[0].revents != 0) forward(near_, far_, true);
    if (waits[1].revents != 0) forward(far_, near_, false);
  }
}

void UdpLink::forward(int from, int to, bool toward_far_end) {
  std::array<std::uint8_t, 65'536> datagram{};
  // At most 64 datagrams a call, so a steady flow one way cannot keep the other direction or the
  // wake pipe waiting.
  for (int taken = 0; taken < 64; ++taken) {
    net::quic::SockAddr source;
    source.size = sizeof source.storage;
    const ssize_t got = ::recvfrom(from, datagram.data(), datagram.size(), 0, source.get(), &source.size);
    if (got < 0) return;  // nothing more waiting, or an ICMP answer: the next poll tells
    const auto size = static_cast<std::size_t>(got);
    if (!toward_far_end) {
      // Until the near end has sent something there is no address to answer to, and what the far
      // end sends is read and discarded.
      if (near_known_) (void)::sendto(to, datagram.data(), size, 0, near_peer_.get(), near_peer_.size);
      continue;
    }
    // Learned before the size check, so even a dropped datagram tells where answers go; the latest
    // sender gets them.
    near_peer_ = source;
    near_known_ = true;
    {
      std::lock_guard lock(mutex_);
      // With a largest payload of 1200, a datagram of 1200 bytes goes on and one of 1201 only
      // raises the dropped count.
      if (size > largest_) {
        ++carried_.dropped;
        continue;
      }
      ++carried_.datagrams_by_size[size];
    }
    (void)::send(to, datagram.data(), size, 0);
  }
}

}  // namespace vortan::testing
