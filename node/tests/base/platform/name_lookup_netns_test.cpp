// Name look-ups against a name server that never answers. The test runs itself again in a mount
// namespace of its own whose /etc/resolv.conf names a silent server on a loopback address (port
// 53: root only), so that every name the system's resolver is asked goes unanswered.
#include "base/platform/name_lookup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kInside = "VORTAN_SILENT_RESOLVER";

// A UDP socket on port 53 of a loopback address that reads nothing and answers nothing.
class SilentNameServer {
 public:
  SilentNameServer() {
    std::mt19937 generator(std::random_device{}());
    address_ = "127.53." + std::to_string(1 + generator() % 250) + "." + std::to_string(1 + generator() % 250);
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(53);
    ::inet_pton(AF_INET, address_.c_str(), &bound.sin_addr);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return fd_ >= 0; }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// Runs this test again under the silent resolver; true when it passed there.
bool passes_under_silent_resolver(const std::string& test) {
  testing::TempDir dir;
  SilentNameServer server;
  if (!server.bound()) throw std::runtime_error("port 53 of " + server.address() + " cannot be bound");
  const auto conf = dir / "resolv.conf";
  std::ofstream(conf) << "nameserver " << server.address() << "\n";
  ::setenv(kInside, "1", 1);
  testing::Child child({"unshare", "--mount", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                        conf.string(), std::filesystem::read_symlink("/proc/self/exe").string(),
                        "--gtest_filter=NameLookup." + test},
                       testing::Pipes{.input = false, .output = false});
  ::unsetenv(kInside);
  return child.wait() == 0;
}

// Inside: the look-ups themselves.
bool inside() { return std::getenv(kInside) != nullptr; }

#define UNDER_SILENT_RESOLVER(test)                                                                 \
  if (::getuid() != 0) GTEST_SKIP() << "port 53 and a mount namespace need root";                   \
  if (!inside()) {                                                                                  \
    EXPECT_TRUE(passes_under_silent_resolver(test));                                                \
    return;                                                                                         \
  }

TEST(NameLookup, ANameNeverAnsweredEndsAtItsLimitAndALiteralAtOnce) {
  UNDER_SILENT_RESOLVER("ANameNeverAnsweredEndsAtItsLimitAndALiteralAtOnce");
  runtime::Runtime rt(2);
  auto started = Clock::now();
  EXPECT_TRUE(rt.block_on(look_up("stun.unanswered.test", 3s)).empty());
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 3500ms);

  started = Clock::now();
  const auto literal = rt.block_on(look_up("2001:db8::7", 3s));
  ASSERT_EQ(literal.size(), 1U);
  EXPECT_EQ(literal[0].to_string(), "2001:db8::7");
  EXPECT_LT(Clock::now() - started, 100ms);
}

struct Ended {
  std::string name;
  Clock::duration took;
};

struct Endings {
  std::mutex mutex;  // guards list
  std::vector<Ended> list;
};

runtime::Task<void> look_up_and_note(std::string name, std::shared_ptr<Endings> endings, Clock::time_point started) {
  const auto found = co_await look_up(name, 2s);
  EXPECT_TRUE(found.empty()) << name;
  std::lock_guard lock(endings->mutex);
  endings->list.push_back({std::move(name), Clock::now() - started});
}

// Each of the first kMaxLookupsInFlight names is asked for twice, the rest once.
runtime::Task<std::vector<Ended>> look_up_at_once(std::size_t names) {
  runtime::TaskSet set(co_await boost::asio::this_coro::executor);
  auto endings = std::make_shared<Endings>();
  const auto started = Clock::now();
  for (std::size_t i = 0; i < names; ++i) {
    for (std::size_t copy = 0; copy < (i < kMaxLookupsInFlight ? 2U : 1U); ++copy) {
      set.spawn(look_up_and_note("name-" + std::to_string(i) + ".unanswered.test", endings, started));
    }
  }
  co_await set.join_all();
  std::lock_guard lock(endings->mutex);
  co_return endings->list;
}

// More silent names at once than may be looked up: those beyond the cap get nothing at once, the
// others their limit, and the callers of one name share its look-up without taking more room.
TEST(NameLookup, LookUpsInFlightAreCappedAndOneNameTakesOnePlace) {
  UNDER_SILENT_RESOLVER("LookUpsInFlightAreCappedAndOneNameTakesOnePlace");
  runtime::Runtime rt(4);
  const auto ended = rt.block_on(look_up_at_once(kMaxLookupsInFlight + 8));
  ASSERT_EQ(ended.size(), 2 * kMaxLookupsInFlight + 8);
  std::size_t at_once = 0;
  std::size_t at_limit = 0;
  for (const auto& end : ended) {
    if (end.took < 500ms) ++at_once;
    if (end.took >= 2s && end.took < 2500ms) ++at_limit;
  }
  EXPECT_EQ(at_once, 8U);
  EXPECT_EQ(at_limit, 2 * kMaxLookupsInFlight);
}

}  // namespace
}  // namespace vortan::platform
