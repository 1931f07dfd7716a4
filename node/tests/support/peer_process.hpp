// The peer node for tests (a provider that keeps put shards in memory) in a child process of its
// own, with its loopback address, for the peer endpoint's two-process tests.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "net/endpoint_addr.hpp"
#include "test_support/process.hpp"

namespace vortan::testing {

// A process's resident memory in KiB, as the system counts it now (0 once it is gone).
std::uint64_t resident_kib_of(pid_t pid);
// The processor time a process has had so far, in user and system mode together.
double processor_seconds_of(pid_t pid);

class PeerProcess {
 public:
  // Starts the child and reads its address. Throws when it does not start within 30 seconds. A
  // child not stopped is ended with the object.
  PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Asks the child to stop (its standard input ends) and returns its exit status.
  int stop();

  const net::EndpointAddr& addr() const { return addr_; }

  // The child's resident memory in KiB, as the system counts it now.
  std::uint64_t resident_kib() const;
  // The processor time the child has had so far, in user and system mode together.
  double processor_seconds() const;

 private:
  Child child_;
  net::EndpointAddr addr_;
};

}  // namespace vortan::testing
