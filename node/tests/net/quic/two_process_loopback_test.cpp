// The peer protocol between two processes on this machine: the provider side runs in a child
// process (the peer node for tests), started with posix_spawn and an argument vector.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "net/quic/peer_net.hpp"
#include "support/paths.hpp"
#include "support/peer_exchanges.hpp"

extern char** environ;

namespace vortan::net::quic {
namespace {

// The child with its address. Closing its standard input asks it to stop.
class PeerProcess {
 public:
  PeerProcess() {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    char program[] = VORTAN_PEER_NODE;
    char* argv[] = {program, nullptr};
    const int spawned = ::posix_spawn(&pid_, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    stdin_ = input[1];
    if (spawned != 0) {
      ::close(output[0]);
      throw std::runtime_error("cannot start the peer node");
    }
    std::string line;
    char byte = 0;
    while (::read(output[0], &byte, 1) == 1 && byte != '\n') line.push_back(byte);
    ::close(output[0]);
    addr_ = parse_endpoint_addr(line);
  }

  ~PeerProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Asks the child to stop and returns its exit status.
  int stop() {
    ::close(stdin_);
    stdin_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const EndpointAddr& addr() const { return addr_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  EndpointAddr addr_;
};

class TwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = runtime_.block_on(start(std::nullopt, config::NetworkConfig{}, NodeKey::generate(), nullptr));
  }

  runtime::Runtime runtime_{4};
  std::shared_ptr<PeerNet> client_;
  PeerProcess peer_;
};

TEST_F(TwoProcessTest, APingGoesRoundTrip) {
  EXPECT_EQ(runtime_.block_on(request(client_, peer_.addr(), wire::Ping{})), wire::Response::success());
  EXPECT_EQ(client_->peer_count(), 1u);
  EXPECT_EQ(peer_.stop(), 0);
}

TEST_F(TwoProcessTest, APutShardComesBackByteIdenticalFromAGet) {
  const auto shard = testing::random_bytes(64 << 20, 11);
  EXPECT_EQ(runtime_.block_on(testing::put_shard(client_, peer_.addr(), 9, 4, shard)), wire::Response::success());
  const auto got = runtime_.block_on(testing::get_shard(client_, peer_.addr(), 9, 4));
  EXPECT_TRUE(got.response.ok);
  EXPECT_EQ(got.response.len, shard.size());
  EXPECT_TRUE(got.bytes == shard);
  EXPECT_EQ(peer_.stop(), 0);
}

TEST_F(TwoProcessTest, TwoStreamsOnOneConnectionEachGetTheirAnswer) {
  const auto answers = runtime_.block_on(testing::two_pings(client_, peer_.addr()));
  EXPECT_EQ(answers.first, "{\"ok\":true}\n");
  EXPECT_EQ(answers.second, "{\"ok\":true}\n");
  EXPECT_EQ(peer_.stop(), 0);
}

}  // namespace
}  // namespace vortan::net::quic
