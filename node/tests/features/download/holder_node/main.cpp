// A holder of one shard for the download tests, in a process of its own: it serves the shard in
// the file from a peer endpoint, writes its loopback address JSON as one line on standard output,
// and serves until its standard input ends. Its mode says how it behaves at one step of a get:
//
//   serve                 answers as a provider does
//   freeze-on-connect     stops itself (SIGSTOP) as soon as a connection is established
//   freeze-after-header   sends the answer's header, then stops itself
//   freeze-mid-body       sends half the shard, then stops itself
//   freeze-on-receipt     serves the shard, and stops itself when a speed receipt comes
//   silent                takes the request and never answers
//   stall-once            sends the first get's header and then nothing, as a stalled path would;
//                         serves every later get
//   refuse                refuses every get at once
//   no-stream             takes the connection but grants no stream
//
//   vortan-holder-node-for-tests MODE ORDER SLOT SHARD_FILE
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "net/quic/peer_net.hpp"
#include "support/peer_exchanges.hpp"
#include "support/prepared_order.hpp"

namespace {

using vortan::runtime::Task;

// Time for what was written to leave the endpoint before the process stops.
constexpr auto kFlush = std::chrono::milliseconds(300);

void freeze() { ::raise(SIGSTOP); }

// The shard's bytes as the request server sends them, stopping the process once `freeze_at`
// bytes have been handed out.
class FreezingBody final : public vortan::net::ByteReader {
 public:
  FreezingBody(std::unique_ptr<vortan::net::ByteReader> inner, std::uint64_t freeze_at)
      : inner_(std::move(inner)), freeze_at_(freeze_at) {}

  Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    if (handed_ >= freeze_at_) {
      co_await vortan::runtime::SystemClock().sleep(kFlush);
      freeze();
    }
    if (buffer.size() > freeze_at_ - handed_ && freeze_at_ > handed_) buffer = buffer.first(freeze_at_ - handed_);
    const std::size_t got = co_await inner_->read_some(buffer);
    handed_ += got;
    co_return got;
  }

 private:
  std::unique_ptr<vortan::net::ByteReader> inner_;
  std::uint64_t freeze_at_;
  std::uint64_t handed_ = 0;
};

// A body that never brings a byte.
class StalledBody final : public vortan::net::ByteReader {
 public:
  Task<std::size_t> read_some(std::span<std::uint8_t>) override {
    co_await vortan::runtime::SystemClock().sleep(std::chrono::hours(1));
    co_return 0;
  }
};

class Holder final : public vortan::net::ShardHandler {
 public:
  Holder(std::string mode, std::shared_ptr<vortan::test_support::ShardServer> shards)
      : mode_(std::move(mode)), shards_(std::move(shards)) {}

  Task<void> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, vortan::net::ByteReader& body) override {
    co_await shards_->put(order, slot, len, body);
  }
  Task<vortan::net::ShardReply> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                    const std::optional<vortan::net::wire::ReadAuth>& auth) override {
    if (mode_ == "refuse") throw vortan::NodeError::not_found("Shard not found.");
    if (mode_ == "silent") co_await vortan::runtime::SystemClock().sleep(std::chrono::hours(1));
    auto reply = co_await shards_->get(order, slot, check_leaf, auth);
    if (mode_ == "freeze-after-header") reply.body = std::make_unique<FreezingBody>(std::move(reply.body), 0);
    if (mode_ == "freeze-mid-body") reply.body = std::make_unique<FreezingBody>(std::move(reply.body), reply.len / 2);
    if (mode_ == "stall-once" && gets_.fetch_add(1) == 0) reply.body = std::make_unique<StalledBody>();
    co_return reply;
  }
  Task<vortan::net::SegmentReply> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                          std::uint32_t count,
                                          const std::optional<vortan::net::wire::ReadAuth>& auth) override {
    co_return co_await shards_->segment(order, slot, start, count, auth);
  }
  Task<void> receipt(const std::string& owner, std::uint64_t order, std::uint64_t period, std::uint64_t ms,
                     const std::string& sig) override {
    if (mode_ == "freeze-on-receipt") freeze();
    co_await shards_->receipt(owner, order, period, ms, sig);
  }

 private:
  std::string mode_;
  std::shared_ptr<vortan::test_support::ShardServer> shards_;
  std::atomic<int> gets_{0};
};

}  // namespace

int main(int argc, char** argv) {
  namespace quic = vortan::net::quic;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s MODE ORDER SLOT SHARD_FILE\n", argv[0]);
    return 2;
  }
  try {
    const std::string mode = argv[1];
    std::ifstream file(argv[4], std::ios::binary);
    std::vector<std::uint8_t> shard{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    auto shards = std::make_shared<vortan::test_support::ShardServer>();
    shards->hold(std::stoull(argv[2]), static_cast<std::uint32_t>(std::stoul(argv[3])), std::move(shard));
    vortan::runtime::Runtime runtime(4);
    quic::PeerNetOptions options;
    if (mode == "no-stream") options.quic.max_streams_per_connection = 0;
    auto net = runtime.block_on(quic::start(std::nullopt, vortan::config::NetworkConfig{},
                                            vortan::net::NodeKey::generate(), std::make_shared<Holder>(mode, shards),
                                            options));
    std::atomic<bool> serving{true};
    std::thread watch;
    if (mode == "freeze-on-connect") {
      watch = std::thread([&] {
        while (serving.load() && net->endpoint().connection_count() == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (serving.load()) freeze();
      });
    }
    const std::string line = vortan::net::endpoint_addr_json(vortan::testing::loopback_addr(*net));
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    serving.store(false);
    if (watch.joinable()) watch.join();
    net->close();
  } catch (const vortan::NodeError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
