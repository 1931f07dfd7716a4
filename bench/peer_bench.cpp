// Throughput of one shard put over one QUIC stream on loopback: two peer endpoints in this process,
// the owner's side writing the shard from a small buffer it reuses and the provider's side reading
// it into a buffer it reuses too, so that the process's memory shows what the transport holds.
//
//   peer_bench [--size-mib N] [--relay] [--streams N [--lanes L]]   (default 1024, one stream)
//
// With --streams N the owner puts N shards of that size at once, each over its own connection to
// its own provider endpoint, as an upload's sends do (open_bulk_stream, on the owner's send lanes:
// L of them, the node's default for this machine unless given; 0 puts them all on its endpoint);
// the rate is of all of them.
//
// Prints the rate in MB/s of shard bytes, the processor time of the whole process, and the peak
// resident memory before and after the transfer. With --relay both endpoints also connect to a
// relay server started on loopback, and the same put runs a second time through it, the
// provider's address naming only the relay.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "net/endpoint_addr.hpp"
#include "net/quic/peer_net.hpp"
#include "net/wire.hpp"
#include "support/relay_server.hpp"

namespace {

namespace net = vortan::net;
namespace quic = net::quic;
using vortan::runtime::Task;

constexpr std::size_t kBufferBytes = 1 << 20;

// Reads every shard byte and keeps none of them.
class Sink final : public net::ShardHandler {
 public:
  std::uint64_t received = 0;

  Task<void> put(std::uint64_t, std::uint32_t, std::uint64_t len, net::ByteReader& body) override {
    std::vector<std::uint8_t> buffer(kBufferBytes);
    while (received < len) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), len - received));
      const std::size_t got = co_await body.read_some(std::span<std::uint8_t>(buffer.data(), want));
      if (got == 0) throw vortan::NodeError::invalid_input("The shard is shorter than declared.");
      received += got;
    }
  }
  Task<net::ShardReply> get(std::uint64_t, std::uint32_t, std::uint64_t,
                                  const std::optional<net::wire::ReadAuth>&) override {
    throw vortan::NodeError::not_found("No shard.");
  }
  Task<net::SegmentReply> segment(std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                                        const std::optional<net::wire::ReadAuth>&) override {
    throw vortan::NodeError::not_found("No shard.");
  }
  Task<void> receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t, const std::string&) override {
    co_return;
  }
};

Task<net::wire::Response> put(std::shared_ptr<quic::PeerNet> client, net::EndpointAddr addr,
                                    std::uint64_t size, bool bulk = false) {
  std::optional<quic::StreamTriple> opened;
  if (bulk) {
    opened.emplace(co_await quic::open_bulk_stream(std::move(client), std::move(addr)));
  } else {
    opened.emplace(co_await quic::open_stream(std::move(client), std::move(addr)));
  }
  auto triple = std::move(*opened);
  co_await net::wire::write_json_line(*triple.send, net::wire::Request(net::wire::Put{1, 0, size}));
  std::vector<std::uint8_t> buffer(kBufferBytes);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (std::uint64_t sent = 0; sent < size;) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - sent));
    co_await triple.send->write_all(std::span<const std::uint8_t>(buffer.data(), count));
    sent += count;
  }
  co_await triple.send->finish();
  net::BufferedReader reader(std::move(triple.receive));
  auto response = co_await net::wire::read_json_line<net::wire::Response>(reader);
  triple.connection.close(0, "done");
  co_return response;
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double processor_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}


struct Measured {
  double seconds = 0;
  double processor_seconds = 0;
  long peak_before_kib = 0;
  long peak_after_kib = 0;
};

// Puts `size` bytes to the sink's endpoint at `addr`; none when the put failed.
std::optional<Measured> measure_put(vortan::runtime::Runtime& runtime, const std::shared_ptr<quic::PeerNet>& client,
                                    const net::EndpointAddr& addr, Sink& sink, std::uint64_t size) {
  sink.received = 0;
  Measured measured;
  measured.peak_before_kib = peak_kib();
  const double cpu_before = processor_seconds();
  const auto started = std::chrono::steady_clock::now();
  const auto response = runtime.block_on(put(client, addr, size));
  measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  measured.processor_seconds = processor_seconds() - cpu_before;
  measured.peak_after_kib = peak_kib();
  if (!response.ok || sink.received != size) {
    std::fprintf(stderr, "the put failed: %s, %llu bytes received\n", response.err.value_or("").c_str(),
                 static_cast<unsigned long long>(sink.received));
    return std::nullopt;
  }
  return measured;
}

// Puts `size` bytes to each of the sinks at once, a connection each, from the one client.
std::optional<Measured> measure_puts(vortan::runtime::Runtime& runtime, const std::shared_ptr<quic::PeerNet>& client,
                                     const std::vector<net::EndpointAddr>& addrs, std::vector<std::shared_ptr<Sink>>& sinks,
                                     std::uint64_t size) {
  Measured measured;
  measured.peak_before_kib = peak_kib();
  const double cpu_before = processor_seconds();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::optional<net::wire::Response>> responses(addrs.size());
  {
    std::vector<std::jthread> senders;
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      senders.emplace_back([&, i] { responses[i] = runtime.block_on(put(client, addrs[i], size, true)); });
    }
  }
  measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  measured.processor_seconds = processor_seconds() - cpu_before;
  measured.peak_after_kib = peak_kib();
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (!responses[i] || !responses[i]->ok || sinks[i]->received != size) {
      std::fprintf(stderr, "put %zu failed: %llu bytes received\n", i, static_cast<unsigned long long>(sinks[i]->received));
      return std::nullopt;
    }
  }
  return measured;
}

void report(const char* path, std::uint64_t size, const Measured& measured, std::size_t streams = 1) {
  std::printf("put of %llu MiB over %zu stream(s) at once, %s: %.0f MB/s (%.2f s, %.2f s of processor time)\n",
              static_cast<unsigned long long>(size >> 20), streams, path,
              static_cast<double>(size * streams) / measured.seconds / 1e6, measured.seconds,
              measured.processor_seconds);
  std::printf("peak resident memory: %ld MiB before the put, %ld MiB after\n", measured.peak_before_kib / 1024,
              measured.peak_after_kib / 1024);
}

// The endpoint's address with only its relay, once the relay has registered it.
std::optional<net::EndpointAddr> relay_only_addr(const quic::PeerNet& net) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (const auto json = quic::relay_addr_json(net)) return net::parse_endpoint_addr(*json);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  bool through_relay = false;
  std::size_t streams = 1;
  std::optional<std::size_t> lanes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--size-mib") == 0 && i + 1 < argc) size_mib = std::stoull(argv[++i]);
    if (std::strcmp(argv[i], "--relay") == 0) through_relay = true;
    if (std::strcmp(argv[i], "--streams") == 0 && i + 1 < argc) streams = std::stoull(argv[++i]);
    if (std::strcmp(argv[i], "--lanes") == 0 && i + 1 < argc) lanes = std::stoull(argv[++i]);
  }
  const std::uint64_t size = size_mib << 20;

  std::optional<vortan::testing::RelayServer> relay;
  std::optional<std::vector<net::RelayUrl>> relays;
  if (through_relay) {
    relay.emplace();
    relays.emplace(std::vector<net::RelayUrl>{net::RelayUrl::parse(relay->url())});
  }
  vortan::runtime::Runtime runtime(4);
  auto sink = std::make_shared<Sink>();
  const vortan::config::NetworkConfig network;
  quic::PeerNetOptions receiving;
  receiving.send_lanes = 0;
  quic::PeerNetOptions sending;
  sending.send_lanes = lanes;
  auto server = runtime.block_on(quic::start(relays, network, net::NodeKey::generate(), sink, receiving));
  auto client = runtime.block_on(quic::start(relays, network, net::NodeKey::generate(), nullptr, sending));
  net::EndpointAddr addr;
  addr.id = server->id();
  auto loopback = net::SocketAddr::parse("127.0.0.1:0");
  loopback->port = server->endpoint().udp_addresses().front().port;
  addr.addrs.insert(*loopback);

  int status = 0;
  if (streams > 1) {
    std::vector<std::shared_ptr<Sink>> sinks;
    std::vector<std::shared_ptr<quic::PeerNet>> servers;
    std::vector<net::EndpointAddr> addrs;
    for (std::size_t i = 0; i < streams; ++i) {
      sinks.push_back(std::make_shared<Sink>());
      servers.push_back(runtime.block_on(quic::start(relays, network, net::NodeKey::generate(), sinks.back(), receiving)));
      net::EndpointAddr one;
      one.id = servers.back()->id();
      auto at = net::SocketAddr::parse("127.0.0.1:0");
      at->port = servers.back()->endpoint().udp_addresses().front().port;
      one.addrs.insert(*at);
      addrs.push_back(std::move(one));
    }
    const auto measured = measure_puts(runtime, client, addrs, sinks, size);
    if (measured) {
      report("direct", size, *measured, streams);
      std::printf("send lanes: %zu\n", client->send_lanes().size());
    }
    for (auto& one : servers) one->close();
    client->close();
    server->close();
    return measured ? 0 : 1;
  }
  if (const auto direct = measure_put(runtime, client, addr, *sink, size)) {
    report("direct", size, *direct);
  } else {
    status = 1;
  }
  if (through_relay && status == 0) {
    const auto relayed_addr = relay_only_addr(*server);
    const auto relayed = relayed_addr ? measure_put(runtime, client, *relayed_addr, *sink, size) : std::nullopt;
    if (relayed) {
      report("through the relay", size, *relayed);
      std::printf("relay server's resident memory: %zu MiB\n", relay->resident_bytes() >> 20);
    } else {
      std::fprintf(stderr, "no put through the relay\n");
      status = 1;
    }
  }
  client->close();
  server->close();
  return status;
}
