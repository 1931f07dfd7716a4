/*
 * Runs one test again in a child process whose name lookups go to a server that never replies. The
 * child gets its own mount namespace, where a temporary resolv.conf covers the system's, and an
 * environment variable by which the test knows it is the inner run. The name server's socket lives
 * until the child has been waited for.
 */
#include "support/silent_resolver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::testing {
namespace {

constexpr const char* kInside = "VORTAN_SILENT_RESOLVER";

// A UDP socket on port 53 of a loopback address that reads nothing and answers nothing.
class SilentNameServer {
 public:
  SilentNameServer() {
    std::mt19937 generator(std::random_device{}());
    address_ = "127.53." + std::to_string(1 + generator() % 250) + "." + std::to_string(1 + generator() % 250);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(53);
    ::inet_pton(AF_INET, address_.c_str(), &bound.sin_addr);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  bool bound() const { return fd_ >= 0; }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

}  // namespace

bool under_silent_resolver() { return std::getenv(kInside) != nullptr; }

bool passes_under_silent_resolver(const std::string& suite_and_case, std::chrono::steady_clock::duration* took) {
  TempDir dir;
  SilentNameServer server;
  if (!server.bound()) throw std::runtime_error("port 53 of " + server.address() + " cannot be bound");
  const auto conf = dir / "resolv.conf";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // child reads it.
  std::ofstream(conf) << "nameserver " << server.address() << "\n";
  const auto started = std::chrono::steady_clock::now();
  ::setenv(kInside, "1", 1);
  // The shell receives the conf path as $0 and the test command as "$@". The binary's path is
  // resolved here because /proc/self/exe inside the shell would name the shell.
  Child child({"unshare", "--mount", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
               conf.string(), std::filesystem::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=" + suite_and_case},
              Pipes{.input = false, .output = false});
  ::unsetenv(kInside);
  // A failed unshare or mount also gives a nonzero exit code and so counts as not passed.
  const bool passed = child.wait() == 0;
  if (took) *took = std::chrono::steady_clock::now() - started;
  return passed;
}

}  // namespace vortan::testing
