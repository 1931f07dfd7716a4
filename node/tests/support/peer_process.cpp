#include "support/peer_process.hpp"

#include <chrono>
#include <fstream>
#include <string>

#include "support/paths.hpp"

namespace vortan::testing {

PeerProcess::PeerProcess() : child_({VORTAN_PEER_NODE}, {.input = true, .output = true}) {
  addr_ = net::parse_endpoint_addr(child_.read_line(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

int PeerProcess::stop() {
  child_.close_input();
  return child_.wait();
}

std::uint64_t PeerProcess::resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(child_.pid()) + "/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

}  // namespace vortan::testing
