// A program of the NAT tests, run inside a network namespace that the test made:
//   stun HOST:PORT                 a STUN server of our own; "listening" once it is up
//   provider RELAY_URL STUN_ADDR   a provider that keeps put shards in memory; prints its relay-only
//                                  address JSON once it is on the relay and knows its public address,
//                                  then "address" and its full address JSON
//   owner RELAY_URL STUN_ADDR      prints "ready" likewise, then runs the commands of standard input:
//     put ORDER SIZE SEED ADDRESS  puts SIZE bytes drawn from SEED, printing "path relay|direct|none"
//                                  whenever the path to the provider changes, then "put ok|failed
//                                  MICROSECONDS", then gets the shard back: "get ok|failed
//                                  MICROSECONDS" and "same yes|no"
//     send ORDER SIZE SEED ADDRESS only the put, opened as an owner's sends open theirs
//                                  (open_bulk_stream)
//     fetch ORDER SIZE SEED ADDRESS only the get, opened as a download's fetches open theirs
// Every program serves until its standard input ends, then exits with 0 (1 when it cannot start).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "base/error.hpp"
#include "net/quic/peer_net.hpp"
#include "support/memory_shards.hpp"
#include "support/peer_exchanges.hpp"
#include "support/stun_responder.hpp"

namespace {

namespace quic = vortan::net::quic;
using vortan::net::SocketAddr;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::shared_ptr<quic::PeerNet> start_node(vortan::runtime::Runtime& runtime, const std::string& relay,
                                          const std::string& stun, bool provider) {
  std::shared_ptr<vortan::net::ShardHandler> handler;
  if (provider) handler = std::make_shared<vortan::testing::MemoryShards>();
  auto net = runtime.block_on(quic::start(std::vector<vortan::net::RelayUrl>{vortan::net::RelayUrl::parse(relay)},
                                          vortan::config::NetworkConfig{}, vortan::net::NodeKey::generate(), handler));
  net->endpoint().set_stun_servers({SocketAddr::parse(stun).value()});
  const bool ready = vortan::testing::eventually(
      [&] { return !net->endpoint().public_addresses().empty() && quic::relay_addr_json(*net).has_value(); },
      std::chrono::seconds(20));
  if (!ready) throw vortan::NodeError::network("no relay or no public address");
  return net;
}

struct Shard {
  std::uint64_t order = 0;
  std::vector<std::uint8_t> bytes;
  vortan::net::EndpointAddr addr;
};

Shard read_shard(std::istringstream& words) {
  Shard shard;
  std::size_t size = 0;
  std::uint64_t seed = 0;
  std::string address;
  words >> shard.order >> size >> seed;
  std::getline(words >> std::ws, address);
  shard.addr = vortan::net::parse_endpoint_addr(address);
  shard.bytes = vortan::testing::random_bytes(size, seed);
  return shard;
}

std::int64_t micros_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
}

void put(vortan::runtime::Runtime& runtime, const std::shared_ptr<quic::PeerNet>& net, const Shard& shard, bool bulk) {
  const auto started = std::chrono::steady_clock::now();
  auto done = boost::asio::co_spawn(runtime.executor(),
                                    vortan::testing::put_shard(net, shard.addr, shard.order, 0, shard.bytes, bulk),
                                    boost::asio::use_future);
  std::string last;
  auto report_path = [&] {
    std::optional<quic::PeerPath> path;
    for (const auto& peer : net->peers()) {
      if (peer.id == shard.addr.id) path = peer.path;
    }
    const std::string now(quic::path_label(path));
    if (now != last) say("path " + now);
    last = now;
  };
  while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) report_path();
  bool ok = false;
  try {
    ok = done.get().ok;
  } catch (const vortan::NodeError& error) {
    std::fprintf(stderr, "put: %s\n", error.what());
  }
  say(std::string("put ") + (ok ? "ok " : "failed ") + std::to_string(micros_since(started)));
}

void get(vortan::runtime::Runtime& runtime, const std::shared_ptr<quic::PeerNet>& net, const Shard& shard, bool bulk) {
  bool ok = false;
  bool same = false;
  const auto started = std::chrono::steady_clock::now();
  try {
    const auto got = runtime.block_on(vortan::testing::get_shard(net, shard.addr, shard.order, 0, std::nullopt, bulk));
    ok = got.response.ok;
    same = got.response.ok && got.bytes == shard.bytes;
  } catch (const vortan::NodeError& error) {
    std::fprintf(stderr, "get: %s\n", error.what());
  }
  say(std::string("get ") + (ok ? "ok " : "failed ") + std::to_string(micros_since(started)));
  say(std::string("same ") + (same ? "yes" : "no"));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "stun") {
      vortan::testing::StunResponder stun(SocketAddr::parse(args[1]).value());
      say("listening");
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      return 0;
    }
    if (args.size() != 3 || (args[0] != "provider" && args[0] != "owner")) {
      std::fputs("usage: vortan-nat-node-for-tests stun ADDR | provider|owner RELAY_URL STUN_ADDR\n", stderr);
      return 2;
    }
    vortan::runtime::Runtime runtime(4);
    auto net = start_node(runtime, args[1], args[2], args[0] == "provider");
    if (args[0] == "provider") {
      say(quic::relay_addr_json(*net).value());
      say("address " + quic::addr_json(*net));
    } else {
      say("ready");
    }
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      if (command != "put" && command != "send" && command != "fetch") continue;
      const Shard shard = read_shard(words);
      if (command != "fetch") put(runtime, net, shard, command == "send");
      if (command != "send") get(runtime, net, shard, command == "fetch");
    }
    net->close();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
