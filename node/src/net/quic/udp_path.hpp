// The packet paths of the QUIC endpoint that are real UDP sockets: binding, segmented sends (GSO),
// batched and joined receives (recvmmsg, GRO), the refusals that come back from the network
// (ICMP unreachable, read from the socket's error queue), and the conversions between socket
// addresses and the kernel's. A path is used from the endpoint's packet thread only.
#pragma once

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "net/quic/quic.hpp"

namespace vortan::net::quic {

namespace asio = boost::asio;

// Datagrams read per receive call.
inline constexpr std::size_t kReceiveBatch = 32;

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t size = 0;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SockAddr to_sockaddr(const SocketAddr& addr);
SocketAddr from_sockaddr(const sockaddr* sa);

// A UDP socket as a packet path, with its receive loop on the endpoint's thread.
class UdpPath final : public PacketPath {
 public:
  using Batch = std::vector<std::pair<SocketAddr, std::span<const std::uint8_t>>>;
  using OnBatch = std::function<void(const Batch&)>;
  // A datagram sent to `to` was refused on the way (its port closed, its host or network
  // unreachable); `quoted` is as much of it as the refusal carried back.
  using OnRefused = std::function<void(const SocketAddr& to, std::span<const std::uint8_t> quoted)>;

  // Binds a non-blocking socket to `local` (port 0 picks one). Throws NodeError (kind Network)
  // when the socket cannot be opened or bound.
  UdpPath(asio::io_context& io, const SocketAddr& local);

  void send(const SocketAddr& to, std::span<const std::uint8_t> datagrams, std::size_t segment_size) override;
  SocketAddr local_address() const override { return local_; }

  // Receives until the socket closes, handing each datagram batch to `on_batch` and each refusal
  // to `on_refused`.
  void start(OnBatch on_batch, OnRefused on_refused);
  void close();

 private:
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
  };

  // Sends the run of datagrams in one call that the kernel cuts into segments; false when the
  // kernel cannot, and the datagrams should go one by one.
  bool send_segmented(SockAddr& target, std::span<const std::uint8_t> datagrams, std::size_t segment_size);
  // One sendto; a refusal of an earlier datagram that was left pending on the socket fails the
  // first try without sending, and the datagram goes again.
  void send_one(SockAddr& target, std::span<const std::uint8_t> datagram);
  // Starts the wait for the next datagrams or refusals.
  void wait();
  // Reads a few batches; when the socket may hold more, the rest is read on a later turn of the
  // packet thread, after the work queued meanwhile, and the wait starts only once it is empty.
  void drain();
  // True when the last batch was full.
  bool receive_ready();
  // Hands the refusals in the socket's error queue to on_refused_.
  void take_refusals();
  // The size of each datagram in a joined run; the whole length for a single datagram.
  static std::size_t segment_size(msghdr& header, std::size_t length);

  asio::ip::udp::socket socket_;
  SocketAddr local_;
  bool gso_ = true;
  OnBatch on_batch_;
  OnRefused on_refused_;
  std::array<std::array<std::uint8_t, 65'536>, kReceiveBatch> buffers_{};
};

}  // namespace vortan::net::quic
