// One relay server as a packet path of the QUIC endpoint. Every peer reached through the relay
// gets an address of its own on the path (a private IPv6 address that stands for the peer's
// endpoint id), so QUIC runs over the relay exactly as it does over a UDP socket. Safe to use from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "net/quic/quic.hpp"

namespace vortan::net::quic {

class RelayPath final : public PacketPath {
 public:
  // Hands one datagram to the relay for the peer; false when it was dropped.
  using SendDatagram = std::function<bool(const EndpointId& peer, std::span<const std::uint8_t> datagram)>;

  // Peers remembered on one path; past this the longest-known one is forgotten, so that a relay
  // cannot make the table grow without end by sending from ever new ids.
  static constexpr std::size_t kMaxPeers = 65'536;

  // `index` tells this path's addresses from those of the endpoint's other relay paths.
  RelayPath(std::uint16_t index, SendDatagram send_datagram);

  void send(const SocketAddr& to, std::span<const std::uint8_t> datagrams, std::size_t segment_size) override;
  SocketAddr local_address() const override;

  // The peer's address on this path, made on first use.
  SocketAddr address_of(const EndpointId& peer);
  // The peer an address stands for; none for an address this path did not make or has forgotten.
  std::optional<EndpointId> peer_at(const SocketAddr& address) const;
  // The peer's address when this path has made one and not forgotten it.
  std::optional<SocketAddr> known_address_of(const EndpointId& peer) const;

 private:
  SocketAddr make_address(std::uint64_t number) const;

  const std::uint16_t index_;
  const SendDatagram send_datagram_;
  mutable std::mutex mutex_;  // guards the members below
  std::map<EndpointId, SocketAddr> addresses_;
  std::map<SocketAddr, EndpointId> peers_;
  std::map<std::uint64_t, EndpointId> order_;  // by the number in each address, oldest first
  std::uint64_t next_ = 1;
};

}  // namespace vortan::net::quic
