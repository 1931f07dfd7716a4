#include "net/quic/udp_path.hpp"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "base/error.hpp"

namespace vortan::net::quic {

SockAddr to_sockaddr(const SocketAddr& addr) {
  SockAddr out;
  if (addr.family == SocketAddr::Family::V4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(addr.port);
    std::memcpy(&v4->sin_addr, addr.ip.data(), 4);
    out.size = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(addr.port);
    std::memcpy(&v6->sin6_addr, addr.ip.data(), 16);
    v6->sin6_scope_id = addr.scope_id;
    out.size = sizeof(sockaddr_in6);
  }
  return out;
}

SocketAddr from_sockaddr(const sockaddr* sa) {
  SocketAddr addr;
  if (sa->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    addr.family = SocketAddr::Family::V4;
    std::memcpy(addr.ip.data(), &v4->sin_addr, 4);
    addr.port = ntohs(v4->sin_port);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    addr.family = SocketAddr::Family::V6;
    std::memcpy(addr.ip.data(), &v6->sin6_addr, 16);
    addr.port = ntohs(v6->sin6_port);
    addr.scope_id = v6->sin6_scope_id;
  }
  return addr;
}

namespace {

// The socket buffers that absorb bursts between reads.
constexpr int kSocketBufferBytes = 8 << 20;

std::string system_message(int error) { return std::error_code(error, std::generic_category()).message(); }

// The errors that an ICMP answer to an earlier datagram leaves pending on the socket: the next send
// or receive fails with one, once, whatever that send or receive is for.
bool pending_refusal(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EACCES ||
         error == EMSGSIZE;
}

// The ICMP answers that say the datagram's destination takes nothing: its port is closed, or its
// host or network cannot be reached or is closed to it. "Too big" (EMSGSIZE) is none of them.
bool refuses(const sock_extended_err& error) {
  const bool icmp = error.ee_origin == SO_EE_ORIGIN_ICMP || error.ee_origin == SO_EE_ORIGIN_ICMP6;
  return icmp && (error.ee_errno == ECONNREFUSED || error.ee_errno == EHOSTUNREACH ||
                  error.ee_errno == ENETUNREACH || error.ee_errno == EACCES);
}

}  // namespace

UdpPath::UdpPath(asio::io_context& io, const SocketAddr& local) : socket_(io) {
  const SockAddr bind_to = to_sockaddr(local);
  const int family = bind_to.get()->sa_family;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw NodeError::network("cannot open a UDP socket: " + system_message(errno));
  const int on = 1;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // The network's refusals of what this socket sends come back on its error queue, so that a
  // handshake with a closed port fails at once instead of timing out.
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
  } else {
    ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  }
  // Datagrams go unfragmented, whatever the system has learnt of the path: QUIC finds the largest
  // the path carries by probing, and a datagram cut in fragments would pass a probe that the path
  // does not carry whole (a router's "too big" answer, which anyone can forge, changes nothing).
  if (family == AF_INET6) {
    const int probe = IPV6_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe);
  } else {
    const int probe = IP_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  // Runs of datagrams from one sender may arrive joined; their segment size comes alongside.
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  if (::bind(fd, bind_to.get(), bind_to.size) != 0) {
    const int error = errno;
    ::close(fd);
    throw NodeError::network("cannot bind " + local.text() + ": " + system_message(error));
  }
  SockAddr bound;
  bound.size = sizeof bound.storage;
  ::getsockname(fd, bound.get(), &bound.size);
  local_ = from_sockaddr(bound.get());
  socket_.assign(family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd);
}

void UdpPath::send(const SocketAddr& to, std::span<const std::uint8_t> datagrams, std::size_t segment_size) {
  SockAddr target = to_sockaddr(to);
  if (datagrams.size() > segment_size && gso_) {
    if (send_segmented(target, datagrams, segment_size)) return;
  }
  while (!datagrams.empty()) {
    const std::size_t size = std::min(segment_size, datagrams.size());
    send_one(target, datagrams.first(size));
    datagrams = datagrams.subspan(size);
  }
}

void UdpPath::send_one(SockAddr& target, std::span<const std::uint8_t> datagram) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::sendto(socket_.native_handle(), datagram.data(), datagram.size(), 0, target.get(), target.size) >= 0) return;
    if (!pending_refusal(errno)) return;  // dropped: QUIC sends it again
  }
}

void UdpPath::start(OnBatch on_batch, OnRefused on_refused) {
  on_batch_ = std::move(on_batch);
  on_refused_ = std::move(on_refused);
  wait();
}

void UdpPath::wait() {
  // A refusal on the error queue ends the wait as a datagram does.
  socket_.async_wait(asio::ip::udp::socket::wait_read, [this](const boost::system::error_code& error) {
    if (error) return;
    drain();
  });
}

void UdpPath::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

bool UdpPath::send_segmented(SockAddr& target, std::span<const std::uint8_t> datagrams, std::size_t segment_size) {
  iovec vector{const_cast<std::uint8_t*>(datagrams.data()), datagrams.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr message{};
  message.msg_name = target.get();
  message.msg_namelen = target.size;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto segment = static_cast<std::uint16_t>(segment_size);
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
  int error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::sendmsg(socket_.native_handle(), &message, 0) >= 0) return true;
    error = errno;
    // A refusal left pending by an earlier datagram fails this send once; so does a "too big"
    // one, which is also what a kernel that cannot segment to this size answers every time.
    if (!pending_refusal(error)) break;
  }
  if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) return true;  // dropped, QUIC resends
  if (pending_refusal(error) && error != EMSGSIZE) return true;                 // this destination's own
  gso_ = false;
  return false;
}

void UdpPath::drain() {
  if (!socket_.is_open()) return;
  if (receive_ready()) {
    asio::post(socket_.get_executor(), [this] { drain(); });
  } else {
    wait();
  }
}

void UdpPath::take_refusals() {
  // At most one receive batch's worth at a time, as for datagrams: the rest waits for the next turn.
  for (std::size_t taken = 0; taken < kReceiveBatch; ++taken) {
    std::array<std::uint8_t, 2'048> quoted{};
    sockaddr_storage to{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in6))] = {};
    iovec vector{quoted.data(), quoted.size()};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(socket_.native_handle(), &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (got < 0) return;
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
      const bool v4 = entry->cmsg_level == SOL_IP && entry->cmsg_type == IP_RECVERR;
      const bool v6 = entry->cmsg_level == SOL_IPV6 && entry->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err error{};
      std::memcpy(&error, CMSG_DATA(entry), sizeof error);
      if (!refuses(error) || message.msg_namelen == 0) continue;
      const auto family = reinterpret_cast<const sockaddr*>(&to)->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      if (on_refused_) {
        const std::size_t length = std::min(static_cast<std::size_t>(got), quoted.size());
        on_refused_(from_sockaddr(reinterpret_cast<const sockaddr*>(&to)), std::span(quoted).first(length));
      }
    }
  }
}

bool UdpPath::receive_ready() {
  take_refusals();
  for (int round = 0; round < 8; ++round) {
    std::array<mmsghdr, kReceiveBatch> messages{};
    std::array<iovec, kReceiveBatch> vectors{};
    std::array<sockaddr_storage, kReceiveBatch> sources{};
    std::array<Control, kReceiveBatch> controls{};
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
      vectors[i] = iovec{buffers_[i].data(), buffers_[i].size()};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &sources[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      messages[i].msg_hdr.msg_control = controls[i].bytes;
      messages[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
    const int got = ::recvmmsg(socket_.native_handle(), messages.data(), kReceiveBatch, 0, nullptr);
    if (got < 0 && pending_refusal(errno)) continue;  // a refusal left pending, now taken: read again
    if (got <= 0) return false;
    Batch batch;
    batch.reserve(static_cast<std::size_t>(got));
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      const SocketAddr from = from_sockaddr(reinterpret_cast<const sockaddr*>(&sources[i]));
      std::span<const std::uint8_t> bytes(buffers_[i].data(), messages[i].msg_len);
      const std::size_t segment = segment_size(messages[i].msg_hdr, bytes.size());
      while (!bytes.empty()) {
        const std::size_t size = std::min(segment, bytes.size());
        batch.emplace_back(from, bytes.first(size));
        bytes = bytes.subspan(size);
      }
    }
    on_batch_(batch);
    if (static_cast<std::size_t>(got) < kReceiveBatch) return false;
  }
  return true;
}

std::size_t UdpPath::segment_size(msghdr& header, std::size_t length) {
  for (cmsghdr* entry = CMSG_FIRSTHDR(&header); entry != nullptr; entry = CMSG_NXTHDR(&header, entry)) {
    if (entry->cmsg_level == SOL_UDP && entry->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(entry), sizeof size);
      if (size > 0) return static_cast<std::size_t>(size);
    }
  }
  return std::max<std::size_t>(length, 1);
}

}  // namespace vortan::net::quic
