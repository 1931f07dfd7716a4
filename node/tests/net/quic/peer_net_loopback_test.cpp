/*
 * Runs whole peer nodes in one process and lets them talk over loopback UDP, checking answers,
 * peer counts, logged failures and how refused or broken connections end. A test usually starts a
 * serving node with a shard handler and a client with none, then drives a request from the test
 * thread with block_on. Where a case needs an ALPN of its own or a connection with no stream, a
 * bare QuicEndpoint dials instead. Serving goes on independently of the client, so effects on the
 * server that may come late are polled with eventually.
 */
#include "net/quic/peer_net.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime/runtime.hpp"
#include "support/memory_shards.hpp"
#include "support/peer_exchanges.hpp"
#include "support/streams.hpp"

namespace vortan::net::quic {
namespace {

using runtime::Task;
using testing::MemoryShards;

// The log message failed_exchanges searches for. It has to match what the serving side logs, or
// the tests that wait for a failed exchange find nothing.
constexpr std::string_view kFailedExchange = "yêu cầu vortan/1 lỗi";

class PeerNetTest : public ::testing::Test {
 protected:
  // Each call generates a new key, so two nodes of one test have different ids. A null handler
  // gives a node that can dial but refuses incoming connections.
  std::shared_ptr<PeerNet> start_node(std::shared_ptr<ShardHandler> handler, std::uint16_t port = 0) {
    config::NetworkConfig network;
    network.iroh_port = port;
    return runtime_.block_on(start(std::nullopt, network, NodeKey::generate(), std::move(handler)));
  }

  // The message of the network error the exchange ended with.
  template <class T>
  std::string network_failure(Task<T> exchange) {
    // Only a NodeError is caught, so an exception of another type leaves this helper and fails the
    // test. A NodeError of the wrong kind is recorded as a failure, yet its text is still
    // returned.
    try {
      runtime_.block_on(std::move(exchange));
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Network);
      return error.text();
    }
    // ADD_FAILURE does not leave the function; the empty text returned next also fails a caller
    // that searches it for a phrase.
    ADD_FAILURE() << "the exchange succeeded";
    return {};
  }

  // Gives the matching records logged so far, so it can be polled until one appears and then
  // called again to count them.
  std::vector<logging::Record> failed_exchanges(const logging::Capture& capture) {
    auto records = capture.find(kFailedExchange);
    std::erase_if(records, [](const auto& record) { return record.target != logging::kPeerNetTarget; });
    return records;
  }

  // A fixture member outlives the locals of a test body, so the runtime is still there when the
  // nodes held in them are released.
  runtime::Runtime runtime_{4};
};

TEST_F(PeerNetTest, APingGoesRoundTripAndEachSideCountsTheOther) {
  auto server = start_node(std::make_shared<MemoryShards>());
  auto client = start_node(nullptr);
  const auto response = runtime_.block_on(request(client, testing::loopback_addr(*server), wire::Ping{}));
  EXPECT_EQ(response, wire::Response::success());
  EXPECT_EQ(server->peer_count(), 1u);
  EXPECT_EQ(client->peer_count(), 1u);
}

TEST_F(PeerNetTest, APutShardComesBackByteIdenticalFromAGet) {
  auto shards = std::make_shared<MemoryShards>();
  auto server = start_node(shards);
  auto client = start_node(nullptr);
  // 64 << 20 is 67,108,864 bytes; the seed 7 fixes the content.
  const auto shard = testing::random_bytes(64 << 20, 7);
  const auto addr = testing::loopback_addr(*server);

  EXPECT_EQ(runtime_.block_on(testing::put_shard(client, addr, 5, 2, shard)), wire::Response::success());
  const auto got = runtime_.block_on(testing::get_shard(client, addr, 5, 2));
  EXPECT_TRUE(got.response.ok);
  EXPECT_EQ(got.response.len, shard.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print the shard's bytes.
  EXPECT_TRUE(got.bytes == shard);
  // Every exchange had its own connection, and the same peer counts once.
  EXPECT_EQ(server->peer_count(), 1u);
}

TEST_F(PeerNetTest, TwoStreamsOnOneConnectionEachGetTheirAnswer) {
  auto server = start_node(std::make_shared<MemoryShards>());
  auto client = start_node(nullptr);
  const auto answers = runtime_.block_on(testing::two_pings(client, testing::loopback_addr(*server)));
  EXPECT_EQ(answers.first, "{\"ok\":true}\n");
  EXPECT_EQ(answers.second, "{\"ok\":true}\n");
}

// Puts on streams of one connection at once, more bytes in all than the connection's window.
Task<std::vector<wire::Response>> parallel_puts(std::shared_ptr<PeerNet> net, EndpointAddr addr, int count,
                                                std::size_t size) {
  // The first stream comes together with the connection, which is why the loop below opens count -
  // 1 more.
  auto first = co_await open_stream(std::move(net), std::move(addr));
  std::vector<BidiStream> streams;
  streams.push_back(BidiStream{std::move(first.send), std::move(first.receive)});
  for (int i = 1; i < count; ++i) streams.push_back(co_await first.connection.open_bidi_stream());
  // The lambda captures nothing: the stream and numbers are parameters and live in each
  // coroutine's own frame. The slot is also the random seed, so the test can work out again what
  // each slot should hold.
  auto one_put = [](BidiStream stream, std::uint32_t slot, std::size_t bytes) -> Task<wire::Response> {
    co_await wire::write_json_line(*stream.send, wire::Request(wire::Put{8, slot, bytes}));
    co_await stream.send->write_all(testing::random_bytes(bytes, slot));
    co_await stream.send->finish();
    BufferedReader reader(std::move(stream.receive));
    co_return co_await wire::read_json_line<wire::Response>(reader);
  };
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::future<wire::Response>> running;
  // co_spawn starts a put without waiting for it, so all of them compete for the connection at
  // once. Awaiting each in turn would never have more than one stream sending.
  for (int i = 0; i < count; ++i) {
    running.push_back(boost::asio::co_spawn(executor, one_put(std::move(streams[static_cast<std::size_t>(i)]),
                                                              static_cast<std::uint32_t>(i), size),
                                            boost::asio::use_future));
  }
  std::vector<wire::Response> responses;
  // Collecting in the order of the futures puts the answer for slot i at index i. A put that threw
  // rethrows here from get().
  auto wait_all = [&running, &responses] {
    for (auto& future : running) responses.push_back(future.get());
  };
  // future.get() blocks its thread, so the wait goes through run_blocking instead of holding up
  // the executor the puts run on. The references it captures stay valid because this coroutine is
  // suspended until it returns.
  co_await runtime::run_blocking(wait_all);
  // Closed only after every answer is in, since closing ends the streams still in use.
  first.connection.close(0, "done");
  co_return responses;
}

TEST_F(PeerNetTest, ManyStreamsOfOneConnectionShareItsWindowToTheEnd) {
  auto shards = std::make_shared<MemoryShards>();
  auto server = start_node(shards);
  auto client = start_node(nullptr);
  // Eight puts of 3 MiB make 24 MiB on one connection, so they complete only if the window opens
  // again as the server reads.
  const auto responses = runtime_.block_on(parallel_puts(client, testing::loopback_addr(*server), 8, 3 << 20));
  ASSERT_EQ(responses.size(), 8u);
  for (std::uint32_t slot = 0; slot < 8; ++slot) {
    EXPECT_EQ(responses[slot], wire::Response::success()) << slot;
    // The 8 passed to shard() is the first field of the Put in parallel_puts, not the number of
    // streams.
    EXPECT_TRUE(shards->shard(8, slot) == testing::random_bytes(3 << 20, slot)) << slot;
  }
}

TEST_F(PeerNetTest, ARefusalComesBackAsAResponseNotAnError) {
  auto server = start_node(std::make_shared<MemoryShards>());
  auto client = start_node(nullptr);
  // The server holds no shards, so the segment cannot be found. The refusal arrives as an ordinary
  // response; had request thrown, block_on would have rethrown it here.
  const auto response =
      runtime_.block_on(request(client, testing::loopback_addr(*server), wire::Segment{1, 0, 0, 4, std::nullopt}));
  EXPECT_EQ(response, wire::Response::failure("NOT_FOUND"));
}

TEST_F(PeerNetTest, DiallingALiveAddressWithAnotherIdFailsTheHandshake) {
  auto shards = std::make_shared<MemoryShards>();
  auto server = start_node(shards);
  auto client = start_node(nullptr);
  auto addr = testing::loopback_addr(*server);
  // The address still leads to the live server; only the expected id differs, so the dial reaches
  // it and fails on identity.
  addr.id = NodeKey::generate().public_key();

  EXPECT_NE(network_failure(request(client, addr, wire::Ping{})).find("not the dialled endpoint"), std::string::npos);
  // A failed handshake leaves no entry in either side's count.
  EXPECT_EQ(client->peer_count(), 0u);
  EXPECT_EQ(server->peer_count(), 0u);
}

TEST_F(PeerNetTest, AnotherAlpnIsRefusedInTheHandshakeAndNoHandlerRuns) {
  auto shards = std::make_shared<MemoryShards>();
  auto server = start_node(shards);
  QuicSettings settings;
  // start_node has no parameter for the ALPN, so a bare endpoint dials with one the server does
  // not accept.
  settings.dial_alpn = "vortan/2";
  QuicEndpoint dialler(NodeKey::generate(), settings);
  const PathId path = dialler.bind_udp(*SocketAddr::parse("127.0.0.1:0"));
  const auto addr = testing::loopback_addr(*server);
  // std::get throws if the first entry is not a socket address, so this relies on loopback_addr
  // listing one first.
  const PathTarget target{path, std::get<SocketAddr>(*addr.addrs.begin())};

  const auto text = network_failure(dialler.connect(addr.id, {target}));
  EXPECT_NE(text.find("refused the handshake"), std::string::npos) << text;
  EXPECT_EQ(server->peer_count(), 0u);
  EXPECT_EQ(shards->calls(), 0);
  dialler.close();
}

TEST_F(PeerNetTest, AnEndpointWithoutAHandlerRefusesConnections) {
  auto server = start_node(nullptr);
  auto client = start_node(nullptr);
  // Expects a refused connection, a different failure from the refused handshake that a wrong ALPN
  // gives.
  const auto text = network_failure(request(client, testing::loopback_addr(*server), wire::Ping{}));
  EXPECT_NE(text.find("refused the connection"), std::string::npos) << text;
}

TEST_F(PeerNetTest, AnAddressWithNothingToDialIsANetworkError) {
  auto client = start_node(nullptr);
  EndpointAddr addr;
  addr.id = NodeKey::generate().public_key();
  // The address has an id but no entries. The returned text is ignored because network_failure
  // already checks the error's kind.
  network_failure(request(client, addr, wire::Ping{}));
}

TEST_F(PeerNetTest, ABadHeaderGetsNoAnswerAndOneDebugEvent) {
  // Declared before the nodes, so it is in place when they start and is destroyed after they are
  // released.
  logging::Capture capture;
  auto server = start_node(std::make_shared<MemoryShards>());
  auto client = start_node(nullptr);
  auto exchange = [](std::shared_ptr<PeerNet> net, EndpointAddr addr) -> Task<std::string> {
    auto triple = co_await open_stream(std::move(net), std::move(addr));
    // Valid JSON with an unknown op, ended by a newline and the stream's finish, so the server has
    // a complete line to reject.
    co_await testing::send_text(*triple.send, "{\"op\":\"fly\"}\n", true);
    auto answer = co_await testing::read_to_end(*triple.receive);
    triple.connection.close(0, "done");
    co_return answer;
  };
  EXPECT_EQ(runtime_.block_on(exchange(client, testing::loopback_addr(*server))), "");
  // The client may see its stream end before the server has logged the failure, so the record is
  // waited for.
  ASSERT_TRUE(testing::eventually([&] { return !failed_exchanges(capture).empty(); }));
  const auto records = failed_exchanges(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Debug);
  EXPECT_NE(records[0].field("error")->find("Invalid request header: "), std::string::npos);
}

// Takes a put's bytes as they come and tells when the first of them arrived.
class SlowShards final : public ShardHandler {
 public:
  // Atomic because the handler sets the flags on the runtime while the test thread reads them.
  std::atomic<bool> reading{false};
  std::atomic<bool> finished{false};

  Task<void> put(std::uint64_t, std::uint32_t, std::uint64_t len, ByteReader& body) override {
    std::vector<std::uint8_t> buffer(4096);
    std::uint64_t got = 0;
    while (got < len) {
      const std::size_t count = co_await body.read_some(buffer);
      // Zero means the stream ended early; without the break the loop would spin. A read that
      // throws skips the line that sets finished.
      if (count == 0) break;
      got += count;
      reading = true;
    }
    finished = true;
  }
  // Not a coroutine, as its body has no co_await or co_return: the error is thrown at the call
  // itself, not when the task is awaited.
  Task<ShardReply> get(std::uint64_t, std::uint32_t, std::uint64_t, const std::optional<wire::ReadAuth>&) override {
    throw NodeError::not_found("No shard.");
  }
  Task<SegmentReply> segment(std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                             const std::optional<wire::ReadAuth>&) override {
    throw NodeError::not_found("No segment.");
  }
  Task<void> receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t, const std::string&) override {
    co_return;
  }
};

TEST_F(PeerNetTest, ClosingMidExchangeEndsTheExchangeOnItsOwnStream) {
  logging::Capture capture;
  auto shards = std::make_shared<SlowShards>();
  auto server = start_node(shards);
  auto client = start_node(nullptr);
  auto triple = runtime_.block_on(open_stream(client, testing::loopback_addr(*server)));
  auto send_part = [](ByteWriter& send) -> Task<void> {
    // Announces 8 MiB but sends only 1 MiB, so the handler is left waiting for the remaining 7 MiB
    // when the connection closes.
    co_await wire::write_json_line(send, wire::Request(wire::Put{3, 1, 8 << 20}));
    co_await send.write_all(testing::random_bytes(1 << 20, 3));
  };
  runtime_.block_on(send_part(*triple.send));
  // Closing before the handler has read anything could end the connection with no put under way.
  ASSERT_TRUE(testing::eventually([&] { return shards->reading.load(); }));

  triple.connection.close(0, "done");
  ASSERT_TRUE(testing::eventually([&] { return !failed_exchanges(capture).empty(); }));
  // Still false, so the put was not ended by a zero count or a full body.
  EXPECT_FALSE(shards->finished);
  EXPECT_TRUE(testing::eventually([&] { return server->endpoint().connection_count() == 0; }));
}

TEST_F(PeerNetTest, APeerThatConnectsAndOpensNothingIsCounted) {
  auto server = start_node(std::make_shared<MemoryShards>());
  QuicEndpoint dialler(NodeKey::generate(), QuicSettings{});
  const PathId path = dialler.bind_udp(*SocketAddr::parse("127.0.0.1:0"));
  const auto addr = testing::loopback_addr(*server);
  auto connection = runtime_.block_on(dialler.connect(addr.id, {PathTarget{path, std::get<SocketAddr>(*addr.addrs.begin())}}));
  // Counting needs no stream, but the server may do it after connect has returned on the dialler's
  // side.
  EXPECT_TRUE(testing::eventually([&] { return server->peer_count() == 1; }));
  dialler.close();
}

TEST_F(PeerNetTest, AFixedPortBindsAllIpv4AddressesAndASecondEndpointThereFails) {
  // The port must be free on the machine running the test. The first node stays alive to the end,
  // so the second bind meets a port in use.
  auto first = start_node(nullptr, 7777);
  EXPECT_EQ(first->endpoint().udp_addresses().front().text(), "0.0.0.0:7777");
  try {
    start_node(nullptr, 7777);
    ADD_FAILURE() << "the second endpoint started";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Network);
    EXPECT_NE(error.display().find("network: "), std::string::npos);
  }
}

TEST_F(PeerNetTest, PortZeroLetsTheSystemChoose) {
  auto node = start_node(nullptr);
  const auto local = node->endpoint().udp_addresses().front();
  EXPECT_EQ(local.family, SocketAddr::Family::V4);
  EXPECT_NE(local.port, 0);
}

}  // namespace
}  // namespace vortan::net::quic
