// Throughput of one shard put over one QUIC stream on loopback: two peer endpoints in this process,
// the owner's side writing the shard from a small buffer it reuses and the provider's side reading
// it into a buffer it reuses too, so that the process's memory shows what the transport holds.
//
//   peer_bench [--size-mib N]   (default 1024)
//
// Prints the rate in MB/s of shard bytes, the processor time of the whole process, and the peak
// resident memory before and after the transfer.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/quic/peer_net.hpp"
#include "net/wire.hpp"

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
                                    std::uint64_t size) {
  auto triple = co_await quic::open_stream(std::move(client), std::move(addr));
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

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--size-mib") == 0 && i + 1 < argc) size_mib = std::stoull(argv[++i]);
  }
  const std::uint64_t size = size_mib << 20;

  vortan::runtime::Runtime runtime(4);
  auto sink = std::make_shared<Sink>();
  const vortan::config::NetworkConfig network;
  auto server = runtime.block_on(quic::start(std::nullopt, network, net::NodeKey::generate(), sink));
  auto client = runtime.block_on(quic::start(std::nullopt, network, net::NodeKey::generate(), nullptr));
  net::EndpointAddr addr;
  addr.id = server->id();
  auto loopback = net::SocketAddr::parse("127.0.0.1:0");
  loopback->port = server->endpoint().udp_addresses().front().port;
  addr.addrs.insert(*loopback);

  const long peak_before = peak_kib();
  const double cpu_before = processor_seconds();
  const auto started = std::chrono::steady_clock::now();
  const auto response = runtime.block_on(put(client, addr, size));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = processor_seconds() - cpu_before;

  if (!response.ok || sink->received != size) {
    std::fprintf(stderr, "the put failed: %s, %llu bytes received\n", response.err.value_or("").c_str(),
                 static_cast<unsigned long long>(sink->received));
    return 1;
  }
  std::printf("put of %llu MiB over one stream: %.0f MB/s (%.2f s, %.2f s of processor time)\n",
              static_cast<unsigned long long>(size_mib), static_cast<double>(size) / seconds / 1e6, seconds, cpu);
  std::printf("peak resident memory: %ld MiB before the put, %ld MiB after\n", peak_before / 1024,
              peak_kib() / 1024);
  client->close();
  server->close();
  return 0;
}
