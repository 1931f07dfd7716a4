// The owner's side of vortan/1 exchanges over the peer endpoint, for tests and test programs:
// a put of shard bytes, a get of them, two pings on one connection, and the loopback address of an
// endpoint started on this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/quic/peer_net.hpp"

namespace vortan::testing {

// The endpoint's id with 127.0.0.1 and the port of its IPv4 socket.
net::EndpointAddr loopback_addr(const net::quic::PeerNet& net);
// 127.0.0.1 with the port ("0" lets a socket bound to it pick one).
net::SocketAddr loopback(std::uint16_t port);

// `size` bytes drawn from a generator seeded with `seed`.
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed);

// A put of the bytes on a connection of its own; the response line. `bulk`: opened as the owner's
// sends open theirs (open_bulk_stream).
runtime::Task<net::wire::Response> put_shard(
    std::shared_ptr<net::quic::PeerNet> net, net::EndpointAddr addr,
    std::uint64_t order, std::uint32_t slot, const std::vector<std::uint8_t>& bytes, bool bulk = false);

struct GotShard {
  net::wire::Response response;
  std::vector<std::uint8_t> bytes;  // the bytes after the line, to the end of the stream
};

// A get of the shard on a connection of its own. `auth`: the owner's read permit, for an order
// that is not public; `bulk`: opened as a download's fetches open theirs.
runtime::Task<GotShard> get_shard(std::shared_ptr<net::quic::PeerNet> net, net::EndpointAddr addr, std::uint64_t order,
                                  std::uint32_t slot, std::optional<net::wire::ReadAuth> auth = std::nullopt,
                                  bool bulk = false);

// Two streams on one connection, a ping on each; everything each stream answered.
runtime::Task<std::pair<std::string, std::string>> two_pings(
    std::shared_ptr<net::quic::PeerNet> net, net::EndpointAddr addr);

// Whether `condition` held within `limit`, checked every few milliseconds: for what another
// endpoint's tasks do on their own threads.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vortan::testing
