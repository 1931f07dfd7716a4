// A name server that never answers, for tests of what a silent name can hold: a test runs itself
// again in a mount namespace of its own whose /etc/resolv.conf names a UDP socket on port 53 of a
// loopback address that reads nothing and answers nothing (port 53 and the namespace: root only),
// so that every name the system's resolver is asked goes unanswered. Used by one test thread.
#pragma once

#include <chrono>
#include <string>

namespace vortan::testing {

// Whether this process is the run under the silent name server.
bool under_silent_resolver();

// Runs the test `suite_and_case` ("Suite.Case") of this program again under the silent name server
// and waits for it; true when it passed there. `took`, when given, gets how long the run took from
// its start to the end of its process, its statics' destruction included. Throws
// std::runtime_error when the server's port cannot be bound.
bool passes_under_silent_resolver(const std::string& suite_and_case,
                                  std::chrono::steady_clock::duration* took = nullptr);

}  // namespace vortan::testing

// The first lines of a test that runs under the silent name server: skipped without root; outside,
// the test's own run there decides.
#define VORTAN_UNDER_SILENT_RESOLVER(suite_and_case)                                     \
  if (::getuid() != 0) GTEST_SKIP() << "port 53 and a mount namespace need root";         \
  if (!::vortan::testing::under_silent_resolver()) {                                      \
    EXPECT_TRUE(::vortan::testing::passes_under_silent_resolver(suite_and_case));         \
    return;                                                                               \
  }
