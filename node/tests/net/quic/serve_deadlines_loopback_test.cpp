// The time limits of the exchanges a provider serves, over real QUIC endpoints on 127.0.0.1 with
// the limits on a virtual clock: a request head that never ends is dropped at 30 s, a put whose
// body never comes at the deadline of its length, an answer that the peer never reads at the
// deadline of the answer's length. Each releases what it held on the provider, and an honest
// peer's pings go through, and quickly, the whole time.
#include "net/quic/peer_net.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <iostream>
#include <thread>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "net/node_key.hpp"
#include "net/server.hpp"
#include "net/wire.hpp"
#include "support/peer_exchanges.hpp"
#include "vortan/core/digest.hpp"

namespace vortan::net::quic {
namespace {

using namespace std::chrono_literals;

// More than an unread answer can leave behind: the reader's window and the writer's own at their most.
constexpr std::uint64_t kShardLen = 32 << 20;

// Counts itself in `live` for as long as it lives.
class Held {
 public:
  explicit Held(std::atomic<int>& live) : live_(live) { live_.fetch_add(1); }
  ~Held() { live_.fetch_sub(1); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::atomic<int>& live_;
};

// A shard of zeros, counted while the server holds it.
class HeldShard final : public ByteReader {
 public:
  HeldShard(std::atomic<int>& live, std::uint64_t len) : held_(live), left_(len) {}
  runtime::Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer.size()));
    std::fill_n(buffer.begin(), n, std::uint8_t{0});
    left_ -= n;
    co_return n;
  }

 private:
  Held held_;
  std::uint64_t left_;
};

// The hosting side: a put reads its whole body, a get answers with a 32 MiB shard. What each
// exchange holds on the provider (a put reading, a shard being sent) is counted in `live`.
class HoldingHandler final : public ShardHandler {
 public:
  runtime::Task<void> put(std::uint64_t, std::uint32_t, std::uint64_t len, ByteReader& body) override {
    const Held held(live);
    std::vector<std::uint8_t> buffer(4096);
    for (std::uint64_t got = 0; got < len;) {
      const std::size_t n = co_await body.read_some(buffer);
      if (n == 0) throw NodeError::invalid_input("The shard is shorter than declared.");
      got += n;
    }
  }
  runtime::Task<ShardReply> get(std::uint64_t, std::uint32_t, std::uint64_t,
                                const std::optional<wire::ReadAuth>&) override {
    ShardReply reply;
    reply.len = kShardLen;
    reply.body = std::make_unique<HeldShard>(live, kShardLen);
    co_return reply;
  }
  runtime::Task<SegmentReply> segment(std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                                      const std::optional<wire::ReadAuth>&) override {
    throw NodeError::not_found("No such shard.");
  }
  runtime::Task<void> receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                              const std::string&) override {
    co_return;
  }

  std::atomic<int> live{0};
};

// Everything the provider sends on the stream, until it ends it (cleanly or not).
runtime::Task<std::size_t> read_to_end(std::unique_ptr<ByteReader> reader) {
  std::vector<std::uint8_t> buffer(64 << 10);
  std::size_t total = 0;
  try {
    while (const std::size_t n = co_await reader->read_some(buffer)) total += n;
  } catch (const NodeError&) {
    // a reset ends the stream as well
  }
  co_return total;
}

class ServeDeadlines : public ::testing::Test {
 protected:
  ServeDeadlines() {
    PeerNetOptions options;
    options.serve_clock = clock;
    provider = runtime.block_on(start(std::nullopt, config::NetworkConfig{}, NodeKey::generate(), handler, options));
    owner = runtime.block_on(start(std::nullopt, config::NetworkConfig{}, NodeKey::generate(), nullptr));
    addr = testing::loopback_addr(*provider);
  }

  StreamTriple open_with(const std::string& bytes) {
    auto triple = runtime.block_on(open_stream(owner, addr));
    runtime.block_on(triple.send->write_all(core::bytes_of(bytes)));
    return triple;
  }

  std::future<std::size_t> watch_end(StreamTriple& triple) {
    return boost::asio::co_spawn(runtime.executor(), read_to_end(std::move(triple.receive)), boost::asio::use_future);
  }

  // Ten honest pings: how many were answered, and the slowest.
  std::pair<int, std::chrono::steady_clock::duration> honest_pings() {
    int answered = 0;
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 10; ++i) {
      const auto began = std::chrono::steady_clock::now();
      try {
        if (runtime.block_on(request(owner, addr, wire::Ping{})).ok) ++answered;
      } catch (const NodeError&) {
      }
      slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
    }
    return {answered, slowest};
  }

  void expect_honest_pings_pass() {
    const auto [answered, slowest] = honest_pings();
    std::cout << "honest pings " << answered << " of 10, slowest "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
    EXPECT_EQ(answered, 10);
    EXPECT_LT(slowest, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  }

  runtime::Runtime runtime{4};
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<HoldingHandler> handler = std::make_shared<HoldingHandler>();
  std::shared_ptr<PeerNet> provider;
  std::shared_ptr<PeerNet> owner;
  EndpointAddr addr;
};

TEST_F(ServeDeadlines, HeadsBodiesAndAnswersThatNeverComeOrGoAreDroppedAtTheirDeadlines) {
  // A head that never ends; a put of 1,000 bytes that brings 10 and stops; a get whose 32 MiB answer
  // is never read.
  auto head = open_with(R"({"op":"ping")");
  auto put = open_with(wire::to_json_text(wire::Request{wire::Put{1, 0, 1000}}) + "\n0123456789");
  auto get = open_with(wire::to_json_text(wire::Request{wire::Get{1, 0, 0, std::nullopt}}) + "\n");
  runtime.block_on(get.send->finish());
  ASSERT_TRUE(testing::eventually([&] { return handler->live.load() == 2; })) << handler->live.load();
  // Each of the three has its time limit running: the head's, the put's and the answer's.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 3; })) << clock->sleepers();
  auto head_end = watch_end(head);
  auto put_end = watch_end(put);
  expect_honest_pings_pass();

  // The head has 30 s.
  clock->advance(29s);
  EXPECT_EQ(head_end.wait_for(300ms), std::future_status::timeout);
  clock->advance(2s);
  ASSERT_EQ(head_end.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(head_end.get(), 0u) << "no answer to a head that never ended";
  expect_honest_pings_pass();

  // The put's operation has 60 s and a second for its 1,000 bytes.
  EXPECT_EQ(put_end.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(handler->live.load(), 2);
  clock->advance(31s);
  ASSERT_EQ(put_end.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(put_end.get(), 0u);
  EXPECT_TRUE(testing::eventually([&] { return handler->live.load() == 1; }, 3s)) << handler->live.load();
  expect_honest_pings_pass();

  // The answer has 60 s and 513 s for its 32 MiB at 64 KiB/s; the shard held until then.
  clock->advance(500s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handler->live.load(), 1);
  clock->advance(20s);
  EXPECT_TRUE(testing::eventually([&] { return handler->live.load() == 0; }, 3s)) << handler->live.load();
  // What the peer reads now ends short of the shard.
  auto get_end = watch_end(get);
  ASSERT_EQ(get_end.wait_for(10s), std::future_status::ready);
  EXPECT_LT(get_end.get(), kShardLen);
  expect_honest_pings_pass();
}

}  // namespace
}  // namespace vortan::net::quic
