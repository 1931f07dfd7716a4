/*
 * Serves one UDP socket on a thread that counts each datagram it receives and, when asked, answers
 * STUN binding requests with the sender's address. The constructor has the socket, its address and
 * the wake pipe ready before it starts the thread. The destructor wakes the thread through the
 * pipe and joins it before it closes the descriptors the thread polls.
 */
#include "support/stun_responder.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "net/quic/stun.hpp"
#include "net/quic/udp_path.hpp"

namespace vortan::testing {

UdpCounter::UdpCounter(const net::SocketAddr& local, bool answer_stun, std::size_t lose_first)
    : answer_stun_(answer_stun), lose_first_(lose_first) {
  const auto bind_to = net::quic::to_sockaddr(local);
  fd_ = ::socket(bind_to.get()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, bind_to.get(), bind_to.size) != 0 || ::pipe(wake_) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    if (fd_ >= 0) ::close(fd_);
    throw std::system_error(error, std::generic_category(), "cannot bind " + local.text());
  }
  // Port 0 lets the system choose, so the real address is read back from the socket.
  net::quic::SockAddr bound;
  bound.size = sizeof bound.storage;
  ::getsockname(fd_, bound.get(), &bound.size);
  address_ = net::quic::from_sockaddr(bound.get());
  thread_ = std::thread([this] { serve(); });
}

UdpCounter::~UdpCounter() {
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void UdpCounter::send(const net::SocketAddr& to, const std::vector<std::uint8_t>& bytes) const {
  const auto target = net::quic::to_sockaddr(to);
  ::sendto(fd_, bytes.data(), bytes.size(), 0, target.get(), target.size);
}

void UdpCounter::serve() {
  std::vector<std::uint8_t> buffer(65'536);
  while (true) {
    pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents != 0) return;
    net::quic::SockAddr from;
    from.size = sizeof from.storage;
    const auto got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, from.get(), &from.size);
    if (got < 0) continue;
    // Counted before any check, so received() includes datagrams that are not STUN and requests
    // left unanswered.
    ++received_;
    if (!answer_stun_) continue;
    const auto message = net::quic::parse_stun(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    if (!message || message->kind != net::quic::StunMessage::Kind::BindingRequest) continue;
    // With lose_first at 2, the first two binding requests get no answer and the third does; other
    // datagrams do not use up the number.
    if (lose_first_ > 0) {
      --lose_first_;
      continue;
    }
    const auto source = net::quic::from_sockaddr(from.get());
    send(source, net::quic::stun_binding_success(message->transaction, source));
  }
}

}  // namespace vortan::testing
