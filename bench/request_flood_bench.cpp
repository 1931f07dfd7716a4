// What a stranger's flood of requests that the provider refuses costs it: a provider with the
// node's defaults in a process of its own (the peer node of the two-process tests, which keeps
// shards in memory and answers a get of a shard it does not hold with NOT_FOUND), and strangers
// in this process, each key on a loopback address of its own, each holding C connections with S
// streams asking one get of an order that does not exist after another, as fast as it is let or
// at most R a second each key.
//
//   request_flood_bench [--keys N] [--connections C] [--streams S] [--seconds T] [--after A]
//                       [--per-second R]
//                       (defaults 1 key, 4 connections, 16 streams, 20 s, 30 s, as fast as let)
//
// Prints the requests answered by the handler and refused before it, each a second; the
// provider's processor time during the flood, also as a share of one core; its resident memory
// before, at the most during the flood, at its end and A seconds after it; and how long an honest
// peer's ping, made halfway through the flood on a connection and key of its own, took, and how
// many of five more such pings were answered.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "net/quic/peer_net.hpp"
#include "support/peer_exchanges.hpp"
#include "support/peer_process.hpp"
#include "support/request_flood.hpp"

namespace {

namespace net = vortan::net;
namespace quic = net::quic;
using vortan::runtime::Task;

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

Task<quic::QuicConnection> dial(std::shared_ptr<quic::QuicEndpoint> endpoint, net::EndpointId id, quic::PathTarget target) {
  std::vector<quic::PathTarget> targets(1, target);
  co_return co_await endpoint->connect(id, std::move(targets));
}

}  // namespace

int main(int argc, char** argv) {
  int keys = 1;
  int connections = 4;
  int streams = 16;
  int seconds = 20;
  int after = 30;
  double per_second = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--keys") == 0) keys = std::stoi(argv[++i]);
    else if (std::strcmp(argv[i], "--connections") == 0) connections = std::stoi(argv[++i]);
    else if (std::strcmp(argv[i], "--streams") == 0) streams = std::stoi(argv[++i]);
    else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::stoi(argv[++i]);
    else if (std::strcmp(argv[i], "--after") == 0) after = std::stoi(argv[++i]);
    else if (std::strcmp(argv[i], "--per-second") == 0) per_second = std::stod(argv[++i]);
  }

  vortan::testing::PeerProcess provider;
  const auto addr = provider.addr();
  const auto to = std::get<net::SocketAddr>(*addr.addrs.begin());
  vortan::runtime::Runtime runtime(4);

  std::vector<std::shared_ptr<quic::QuicEndpoint>> endpoints;
  std::vector<vortan::testing::FloodDialler> diallers;
  for (int k = 0; k < keys; ++k) {
    auto endpoint = std::make_shared<quic::QuicEndpoint>(net::NodeKey::generate(), quic::QuicSettings{});
    const auto source =
        *net::SocketAddr::parse("127.0." + std::to_string(k / 250) + "." + std::to_string(2 + k % 250) + ":0");
    const quic::PathTarget target{endpoint->bind_udp(source), to};
    endpoints.push_back(endpoint);
    diallers.push_back([endpoint, target, id = addr.id] { return dial(endpoint, id, target); });
  }

  // The provider's start-up is over once it answers.
  auto honest = runtime.block_on(quic::start(std::nullopt, vortan::config::NetworkConfig{}, net::NodeKey::generate(), nullptr));
  runtime.block_on(quic::request(honest, addr, net::wire::Ping{}));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const std::uint64_t before_kib = provider.resident_kib();
  const double cpu_before = provider.processor_seconds();
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t peak_kib = before_kib;
  double honest_ms = -1;
  int honest_answered = 0;
  vortan::testing::RequestFlood::Counts counts;
  {
    vortan::testing::FloodShape shape{connections, streams, net::wire::Get{999'999, 0, 0, std::nullopt}};
    shape.per_second_per_key = per_second;
    vortan::testing::RequestFlood flood(runtime, diallers, shape);
    const auto until = started + std::chrono::seconds(seconds);
    bool asked = false;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      peak_kib = std::max(peak_kib, provider.resident_kib());
      if (!asked && std::chrono::steady_clock::now() >= started + std::chrono::seconds(seconds) / 2) {
        asked = true;
        const auto at = std::chrono::steady_clock::now();
        const bool answered = runtime.block_on(quic::request(honest, addr, net::wire::Ping{})).ok;
        honest_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count();
        honest_answered += answered ? 1 : 0;
        for (int ping = 0; ping < 5; ++ping) {
          honest_answered += runtime.block_on(quic::request(honest, addr, net::wire::Ping{})).ok ? 1 : 0;
        }
      }
    }
    counts = flood.counts();
    flood.stop();
  }
  const double flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = provider.processor_seconds() - cpu_before;
  const std::uint64_t end_kib = provider.resident_kib();
  for (auto& endpoint : endpoints) endpoint->close();
  std::this_thread::sleep_for(std::chrono::seconds(after));
  const std::uint64_t after_kib = provider.resident_kib();
  honest->close();

  std::printf("flood: %d key(s) x %d connections x %d streams for %.1f s\n", keys, connections, streams, flood_seconds);
  std::printf("answered by the handler: %llu (%.0f/s); refused before it: %llu (%.0f/s); broken: %llu\n",
              static_cast<unsigned long long>(counts.answered), static_cast<double>(counts.answered) / flood_seconds,
              static_cast<unsigned long long>(counts.refused), static_cast<double>(counts.refused) / flood_seconds,
              static_cast<unsigned long long>(counts.failed));
  std::printf("provider processor time: %.2f s (%.1f %% of one core)\n", cpu, 100.0 * cpu / flood_seconds);
  std::printf("provider memory: %.0f MiB before, %.0f MiB at most, %.0f MiB at the end, %.0f MiB %d s after\n",
              mib(before_kib), mib(peak_kib), mib(end_kib), mib(after_kib), after);
  std::printf("honest ping during the flood: %.1f ms; honest pings answered: %d of 6\n", honest_ms, honest_answered);
  provider.stop();
  return 0;
}
