/*
 * Maps peers to made-up IPv6 addresses and back, and hands what is sent to such an address to the
 * relay callback, datagram by datagram. address_of gives a peer its number and enters it in three
 * maps that change together under the mutex; send looks the peer up again through peer_at. Numbers
 * are not reused, so the address of a forgotten peer cannot come to mean another one.
 */
#include "net/quic/relay_path.hpp"

#include <algorithm>
#include <utility>

#include "net/quic/peer_net.hpp"

namespace vortan::net::quic {

RelayPath::RelayPath(std::uint16_t index, SendDatagram send_datagram)
    : index_(index), send_datagram_(std::move(send_datagram)) {}

// fd00:{index}::{number}, port 7842: a unique local address that no socket of the host has.
SocketAddr RelayPath::make_address(std::uint64_t number) const {
  SocketAddr address;
  address.family = SocketAddr::Family::V6;
  address.ip[0] = 0xfd;
  address.ip[2] = static_cast<std::uint8_t>(index_ >> 8);
  address.ip[3] = static_cast<std::uint8_t>(index_);
  // The low byte goes last: number 0x0304 gives ip[14] = 3 and ip[15] = 4.
  for (int i = 0; i < 8; ++i) address.ip[15 - i] = static_cast<std::uint8_t>(number >> (8 * i));
  address.port = kRelayQuicPort;
  return address;
}

void RelayPath::send(const SocketAddr& to, std::span<const std::uint8_t> datagrams, std::size_t segment_size) {
  const auto peer = peer_at(to);
  // A segment size of 0 would never shorten the span, and the loop below would not end.
  if (!peer || segment_size == 0) return;
  while (!datagrams.empty()) {
    // The last datagram may be shorter: 2500 bytes in segments of 1200 go out as 1200, 1200 and
    // 100.
    const std::size_t size = std::min(segment_size, datagrams.size());
    send_datagram_(*peer, datagrams.first(size));
    datagrams = datagrams.subspan(size);
  }
}

// Number 0 is free for the path itself because next_ starts at 1.
SocketAddr RelayPath::local_address() const { return make_address(0); }

SocketAddr RelayPath::address_of(const EndpointId& peer) {
  std::lock_guard lock(mutex_);
  if (const auto found = addresses_.find(peer); found != addresses_.end()) return found->second;
  if (addresses_.size() >= kMaxPeers) {
    const auto oldest = order_.begin();
    // peers_ goes first, since its key is read from the addresses_ entry erased next.
    peers_.erase(addresses_.at(oldest->second));
    addresses_.erase(oldest->second);
    order_.erase(oldest);
  }
  const std::uint64_t number = next_++;
  const SocketAddr address = make_address(number);
  addresses_.emplace(peer, address);
  peers_.emplace(address, peer);
  order_.emplace(number, peer);
  return address;
}

std::optional<EndpointId> RelayPath::peer_at(const SocketAddr& address) const {
  std::lock_guard lock(mutex_);
  const auto found = peers_.find(address);
  if (found == peers_.end()) return std::nullopt;
  return found->second;
}

std::optional<SocketAddr> RelayPath::known_address_of(const EndpointId& peer) const {
  std::lock_guard lock(mutex_);
  const auto found = addresses_.find(peer);
  if (found == addresses_.end()) return std::nullopt;
  return found->second;
}

}  // namespace vortan::net::quic
