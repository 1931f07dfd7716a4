/*
 * Runs the peer node program as a child process and measures processes through /proc. The
 * constructor returns once the child has printed its address, so the address is known from then
 * on; stop ends the child and gives its exit code.
 */
#include "support/peer_process.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "support/paths.hpp"

namespace vortan::testing {

PeerProcess::PeerProcess() : child_({VORTAN_PEER_NODE}, {.input = true, .output = true}) {
  addr_ = net::parse_endpoint_addr(child_.read_line(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

int PeerProcess::stop() {
  // Closing the input comes first: no signal is sent, so end of input is what tells the child to
  // finish before the wait.
  child_.close_input();
  return child_.wait();
}

// Gives 0 when the status file cannot be read or has no VmRSS line, as for a process that has
// ended.
std::uint64_t resident_kib_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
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

// The command name may itself hold spaces and parentheses, so the split is made at the last
// closing one.
double processor_seconds_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The fields after the command's closing parenthesis, from the third on: utime and stime are
  // the 14th and 15th.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  // Clock ticks become seconds: 250 ticks at 100 per second are 2.5.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::uint64_t PeerProcess::resident_kib() const { return resident_kib_of(child_.pid()); }

double PeerProcess::processor_seconds() const { return processor_seconds_of(child_.pid()); }

}  // namespace vortan::testing
