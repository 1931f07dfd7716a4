// A peer node for the two-process tests: starts a peer endpoint that keeps put shards in memory,
// writes its loopback address JSON as one line on standard output, serves until its standard input
// ends, then closes the endpoint and exits with 0 (1 when the endpoint cannot start).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/error.hpp"
#include "net/quic/peer_net.hpp"
#include "support/memory_shards.hpp"
#include "support/peer_exchanges.hpp"

int main() {
  namespace quic = vortan::net::quic;
  try {
    vortan::runtime::Runtime runtime(4);
    const vortan::config::NetworkConfig network;
    auto net = runtime.block_on(quic::start(std::nullopt, network, vortan::net::NodeKey::generate(),
                                                std::make_shared<vortan::testing::MemoryShards>()));
    const std::string line = vortan::net::endpoint_addr_json(vortan::testing::loopback_addr(*net));
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    net->close();
  } catch (const vortan::NodeError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
