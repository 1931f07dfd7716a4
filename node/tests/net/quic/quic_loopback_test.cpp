#include "net/quic/quic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/race.hpp"
#include "net/quic/endpoint_core.hpp"
#include "net/quic/peer_net.hpp"
#include "net/server.hpp"
#include "net/wire.hpp"
#include "support/memory_shards.hpp"
#include "support/peer_exchanges.hpp"
#include "support/streams.hpp"
#include "test_support/sanitizers.hpp"

namespace vortan::net::quic {
namespace {

using runtime::Task;

struct Server {
  explicit Server(QuicSettings settings) : key(NodeKey::generate()), endpoint(key, settings) {
    path = endpoint.bind_udp(*SocketAddr::parse("127.0.0.1:0"));
  }

  EndpointAddr addr() {
    EndpointAddr out;
    out.id = key.public_key();
    out.addrs.insert(endpoint.udp_addresses().front());
    return out;
  }

  NodeKey key;
  QuicEndpoint endpoint;
  PathId path = 0;
};

// An endpoint on 127.0.0.1 that dials `server`.
struct Dialler {
  explicit Dialler(const Server& server, QuicSettings settings = {})
      : key(NodeKey::generate()), endpoint(key, settings), server_id(server.key.public_key()) {
    const PathId path = endpoint.bind_udp(*SocketAddr::parse("127.0.0.1:0"));
    target = PathTarget{path, server.endpoint.udp_addresses().front()};
  }
  ~Dialler() { endpoint.close(); }

  Task<QuicConnection> dial() { return endpoint.connect(server_id, {target}); }

  NodeKey key;
  QuicEndpoint endpoint;
  EndpointId server_id;
  PathTarget target;
};

QuicSettings serving() {
  QuicSettings settings;
  settings.accept_alpn = std::string(kAlpn);
  return settings;
}

// Serves the first stream of the first connection, then waits for the connection's end.
Task<CloseInfo> serve_one(QuicEndpoint& endpoint) {
  auto connection = co_await endpoint.accept();
  if (!connection) throw NodeError::network("no connection");
  auto stream = co_await connection->accept_bidi_stream();
  co_await serve_request(std::move(stream.receive), std::move(stream.send), std::make_shared<testing::MemoryShards>());
  co_return co_await connection->closed();
}

// Answers the first stream's request line with success, finishes, and closes the connection at once.
Task<void> answer_and_close(QuicEndpoint& endpoint) {
  auto connection = co_await endpoint.accept();
  if (!connection) throw NodeError::network("no connection");
  auto stream = co_await connection->accept_bidi_stream();
  BufferedReader reader(std::move(stream.receive));
  co_await wire::read_json_line<wire::Request>(reader);
  co_await wire::write_json_line(*stream.send, wire::Response::success());
  co_await stream.send->finish();
  connection->close(0, "bye");
}

class QuicEndpointTest : public ::testing::Test {
 protected:
  std::shared_ptr<PeerNet> client() {
    return runtime_.block_on(start(std::nullopt, config::NetworkConfig{}, NodeKey::generate(), nullptr));
  }

  runtime::Runtime runtime_{4};
};

TEST_F(QuicEndpointTest, TheServerSeesTheClientCloseWithCodeZeroAndDone) {
  Server server(serving());
  auto served = boost::asio::co_spawn(runtime_.executor(), serve_one(server.endpoint), boost::asio::use_future);
  auto net = client();
  EXPECT_EQ(runtime_.block_on(request(net, server.addr(), wire::Ping{})), wire::Response::success());

  const CloseInfo info = served.get();
  EXPECT_EQ(info.kind, CloseInfo::Kind::Application);
  EXPECT_TRUE(info.by_peer);
  EXPECT_EQ(info.code, 0u);
  EXPECT_EQ(info.reason, "done");
}

TEST_F(QuicEndpointTest, APeerThatAnswersAndClosesAtOnceStillGivesItsResponse) {
  Server server(serving());
  auto served = boost::asio::co_spawn(runtime_.executor(), answer_and_close(server.endpoint), boost::asio::use_future);
  auto net = client();
  EXPECT_EQ(runtime_.block_on(request(net, server.addr(), wire::Ping{})), wire::Response::success());
  served.get();
}

// More than the first flight may carry, yet within the reader's window: the close has to wait for
// bytes that congestion control and pacing hold back.
TEST_F(QuicEndpointTest, ACloseRightAfterALongAnswerWaitsForItsBytesToGo) {
  Server server(serving());
  const std::string answer(512 << 10, 'a');
  auto answer_and_close_long = [&answer](QuicEndpoint& endpoint) -> Task<void> {
    auto connection = co_await endpoint.accept();
    if (!connection) throw NodeError::network("no connection");
    auto stream = co_await connection->accept_bidi_stream();
    co_await testing::send_text(*stream.send, answer, true);
    connection->close(0, "bye");
  };
  auto served = boost::asio::co_spawn(runtime_.executor(), answer_and_close_long(server.endpoint), boost::asio::use_future);
  Dialler dialler(server);
  auto connection = runtime_.block_on(dialler.dial());
  auto stream = runtime_.block_on(connection.open_bidi_stream());
  runtime_.block_on(testing::send_text(*stream.send, "give", true));
  served.get();

  bool failed = false;
  const std::string received = runtime_.block_on(testing::read_to_end(*stream.receive, &failed));
  EXPECT_FALSE(failed);
  EXPECT_EQ(received.size(), answer.size());
  const CloseInfo info = runtime_.block_on(connection.closed());
  EXPECT_TRUE(info.by_peer);
  EXPECT_EQ(info.reason, "bye");
}

// A server that has read what it needs lets its reader go before the request's end arrives (a
// dialler's end can come in a packet of its own), then answers at length: leaving its own reading
// half must not cut its answer short.
TEST_F(QuicEndpointTest, AnAnswerGoesOutWholeAfterItsServerLeftTheRequestUnread) {
  QuicSettings settings = serving();
  settings.idle_timeout = std::chrono::milliseconds(2'000);
  Server server(settings);
  const std::string answer(512 << 10, 'a');
  auto read_then_answer = [&answer](QuicEndpoint& endpoint) -> Task<void> {
    auto connection = co_await endpoint.accept();
    if (!connection) throw NodeError::network("no connection");
    auto stream = co_await connection->accept_bidi_stream();
    std::array<std::uint8_t, 16> request{};
    std::size_t got = 0;
    while (got < 4) got += co_await stream.receive->read_some(std::span(request).subspan(got));
    stream.receive.reset();
    co_await testing::send_text(*stream.send, answer, true);
  };
  auto served = boost::asio::co_spawn(runtime_.executor(), read_then_answer(server.endpoint), boost::asio::use_future);
  QuicSettings dialling;
  dialling.idle_timeout = settings.idle_timeout;
  Dialler dialler(server, dialling);
  auto connection = runtime_.block_on(dialler.dial());
  auto stream = runtime_.block_on(connection.open_bidi_stream());
  runtime_.block_on(testing::send_text(*stream.send, "give", false));
  served.get();
  runtime_.block_on(stream.send->finish());

  bool failed = false;
  const std::string received = runtime_.block_on(testing::read_to_end(*stream.receive, &failed));
  EXPECT_FALSE(failed);
  EXPECT_EQ(received.size(), answer.size());
}

// A lost packet holds back the reader's every byte after it until it is sent again, two round trips
// and more: the receiving window lets a writer be ahead from the stream's first byte, not only
// once it has grown, but no further than the connection's first window, which is all a peer
// can make this side hold before a reader takes anything. Nearly that window goes out before
// the server reads any of it.
TEST_F(QuicEndpointTest, AWriterIsAFirstWindowAheadOfAReaderThatHasNotBegun) {
  Server server(serving());
  auto hold_unread = [](QuicEndpoint& endpoint) -> Task<BidiStream> {
    auto connection = co_await endpoint.accept();
    if (!connection) throw NodeError::network("no connection");
    auto stream = co_await connection->accept_bidi_stream();
    co_return stream;
  };
  auto held = boost::asio::co_spawn(runtime_.executor(), hold_unread(server.endpoint), boost::asio::use_future);
  Dialler dialler(server);
  auto connection = runtime_.block_on(dialler.dial());
  auto stream = runtime_.block_on(connection.open_bidi_stream());
  const std::string bytes(kFirstConnectionWindowBytes - kChunkBytes, 'w');
  auto write_ahead = [&bytes](net::ByteWriter& writer) -> Task<bool> {
    runtime::SystemClock clock;
    // Far longer than a window takes on loopback: a writer still waiting then waits for a reader.
    auto outcome = co_await runtime::race(testing::send_text(writer, bytes, true), clock.sleep(std::chrono::seconds(30)));
    co_return outcome.index() == 0;
  };
  EXPECT_TRUE(runtime_.block_on(write_ahead(*stream.send))) << "the writer waited for the reader to begin";

  auto unread = held.get();
  bool failed = false;
  EXPECT_EQ(runtime_.block_on(testing::read_to_end(*unread.receive, &failed)).size(), bytes.size());
  EXPECT_FALSE(failed);
}

// The other way round: the dialler stops reading a long answer, and the server's writer, waiting
// for room, fails instead of waiting for ever.
TEST_F(QuicEndpointTest, AReaderThatLeavesStopsThePeersWriter) {
  Server server(serving());
  auto answer_at_length = [](QuicEndpoint& endpoint) -> Task<std::string> {
    auto connection = co_await endpoint.accept();
    if (!connection) throw NodeError::network("no connection");
    auto stream = co_await connection->accept_bidi_stream();
    const std::string piece(1 << 20, 'a');
    try {
      for (int i = 0; i < 256; ++i) co_await testing::send_text(*stream.send, piece, false);
    } catch (const NodeError& error) {
      co_return error.text();
    }
    co_return "every piece was taken";
  };
  auto served = boost::asio::co_spawn(runtime_.executor(), answer_at_length(server.endpoint), boost::asio::use_future);
  Dialler dialler(server);
  auto connection = runtime_.block_on(dialler.dial());
  auto stream = runtime_.block_on(connection.open_bidi_stream());
  // The request stays open, so the stream lives on in ngtcp2 and only its reset tells the writer.
  runtime_.block_on(testing::send_text(*stream.send, "give", false));
  std::array<std::uint8_t, 4096> some{};
  EXPECT_GT(runtime_.block_on(stream.receive->read_some(some)), 0u);
  stream.receive.reset();

  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(served.get(), "the stream is closed");
}

TEST_F(QuicEndpointTest, ParallelExchangesWithOnePeerEachHaveTheirOwnConnection) {
  Server server(serving());
  auto accept_two = [](QuicEndpoint& endpoint) -> Task<std::set<EndpointId>> {
    std::vector<QuicConnection> held;
    for (int i = 0; i < 2; ++i) {
      auto connection = co_await endpoint.accept();
      if (!connection) throw NodeError::network("no connection");
      auto stream = co_await connection->accept_bidi_stream();
      co_await serve_request(std::move(stream.receive), std::move(stream.send), std::make_shared<testing::MemoryShards>());
      held.push_back(*connection);
    }
    co_return std::set<EndpointId>{held[0].remote_id(), held[1].remote_id()};
  };
  auto served = boost::asio::co_spawn(runtime_.executor(), accept_two(server.endpoint), boost::asio::use_future);
  auto net = client();
  auto first = boost::asio::co_spawn(runtime_.executor(), request(net, server.addr(), wire::Ping{}), boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime_.executor(), request(net, server.addr(), wire::Ping{}), boost::asio::use_future);
  EXPECT_EQ(first.get(), wire::Response::success());
  EXPECT_EQ(second.get(), wire::Response::success());
  // Two connections were accepted, both from the one client.
  EXPECT_EQ(served.get(), std::set<EndpointId>{net->id()});
}

TEST_F(QuicEndpointTest, TheServerRecordsTheDiallersProvenIdAndClosesItWhenIdle) {
  QuicSettings settings = serving();
  settings.idle_timeout = std::chrono::milliseconds(300);
  Server server(settings);
  Dialler dialler(server);
  // The idle time counts from the connection's last packet, which comes after the dial begins:
  // a loaded machine may take a while after it to return the accepted connection.
  const auto began = std::chrono::steady_clock::now();
  auto connection = runtime_.block_on(dialler.dial());
  EXPECT_EQ(connection.remote_id(), server.key.public_key());
  auto accepted = runtime_.block_on(server.endpoint.accept());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->remote_id(), dialler.key.public_key());

  const CloseInfo info = runtime_.block_on(accepted->closed());
  EXPECT_EQ(info.kind, CloseInfo::Kind::IdleTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  // The dialler's side takes the smaller time-out of the two and ends too.
  EXPECT_EQ(runtime_.block_on(connection.closed()).kind, CloseInfo::Kind::IdleTimeout);
}

TEST_F(QuicEndpointTest, ReleasingAConnectionWithoutCloseEndsItWithAnEmptyReason) {
  Server server(serving());
  Dialler dialler(server);
  { auto connection = runtime_.block_on(dialler.dial()); }
  auto accepted = runtime_.block_on(server.endpoint.accept());
  ASSERT_TRUE(accepted);
  const CloseInfo info = runtime_.block_on(accepted->closed());
  EXPECT_EQ(info.kind, CloseInfo::Kind::Application);
  EXPECT_EQ(info.code, 0u);
  EXPECT_EQ(info.reason, "");
}

TEST_F(QuicEndpointTest, ClosingTheEndpointClosesItsConnectionsWithDone) {
  Server server(serving());
  Dialler dialler(server);
  auto connection = runtime_.block_on(dialler.dial());
  auto accepted = runtime_.block_on(server.endpoint.accept());
  ASSERT_TRUE(accepted);

  dialler.endpoint.close();
  const CloseInfo info = runtime_.block_on(accepted->closed());
  EXPECT_EQ(info.kind, CloseInfo::Kind::Application);
  EXPECT_EQ(info.reason, "done");
  EXPECT_THROW(runtime_.block_on(connection.open_bidi_stream()), NodeError);
}

TEST_F(QuicEndpointTest, IncomingConnectionsBeyondTheCapAreRefused) {
  QuicSettings settings = serving();
  settings.max_incoming_connections = 1;
  Server server(settings);
  Dialler dialler(server);
  auto first = runtime_.block_on(dialler.dial());
  // The refusal comes once the handshake has proven the dialler's key, since a newcomer with a
  // smaller share than the largest holder's would be let in; this one holds the only slot itself.
  std::string outcome;
  try {
    auto second = runtime_.block_on(dialler.dial());
    outcome = runtime_.block_on(second.closed()).describe();
  } catch (const NodeError& error) {
    outcome = error.text();
  }
  EXPECT_NE(outcome.find("refused the connection"), std::string::npos) << outcome;
}

TEST_F(QuicEndpointTest, APeerMayOpenNoMoreStreamsAtOnceThanTheLimit) {
  QuicSettings settings = serving();
  settings.max_streams_per_connection = 2;
  Server server(settings);
  Dialler dialler(server);
  auto connection = runtime_.block_on(dialler.dial());
  auto one = runtime_.block_on(connection.open_bidi_stream());
  auto two = runtime_.block_on(connection.open_bidi_stream());
  // The third waits for room; a race with a short sleep shows it is still waiting.
  auto third = [](QuicConnection conn) -> Task<bool> {
    runtime::SystemClock clock;
    auto outcome = co_await runtime::race(conn.open_bidi_stream(), clock.sleep(std::chrono::milliseconds(200)));
    co_return outcome.index() == 0;
  };
  EXPECT_FALSE(runtime_.block_on(third(connection)));
}

// An address with 2,000 entries: twenty silent UDP sockets, each listed a hundred times, behind
// entries no packet may go to. The dial reaches only the first eight distinct sockets.
TEST_F(QuicEndpointTest, ADialTakesAtMostEightDistinctAddressesItMaySendTo) {
  boost::asio::io_context context;
  std::vector<boost::asio::ip::udp::socket> silent;
  std::vector<PathTarget> targets;
  Server server(serving());
  Dialler dialler(server);
  for (const char* refused : {"0.0.0.0:4000", "255.255.255.255:4000", "224.0.0.1:4000", "127.0.0.1:0", "[::]:4000",
                              "[ff02::1]:4000"}) {
    targets.push_back(PathTarget{dialler.target.path, *SocketAddr::parse(refused)});
  }
  for (int i = 0; i < 20; ++i) {
    silent.emplace_back(context, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto where = *SocketAddr::parse("127.0.0.1:" + std::to_string(silent.back().local_endpoint().port()));
    for (int copy = 0; copy < 100; ++copy) targets.push_back(PathTarget{dialler.target.path, where});
  }
  // Long enough for every staggered attempt to start; the most connections seen meanwhile.
  auto attempt = [](QuicEndpoint& endpoint, EndpointId id, std::vector<PathTarget> all) -> Task<std::size_t> {
    runtime::SystemClock clock;
    std::size_t most = 0;
    auto watch = [&]() -> Task<void> {
      while (true) {
        most = std::max(most, endpoint.connection_count());
        co_await clock.sleep(std::chrono::milliseconds(20));
      }
    };
    auto outcome = co_await runtime::race(endpoint.connect(id, std::move(all)), watch(),
                                          clock.sleep(kDialStagger * kMaxDialTargets + std::chrono::milliseconds(600)));
    EXPECT_EQ(outcome.index(), 2u);
    co_return most;
  };
  EXPECT_EQ(runtime_.block_on(attempt(dialler.endpoint, server.key.public_key(), targets)), kMaxDialTargets);
  for (std::size_t i = 0; i < silent.size(); ++i) {
    EXPECT_EQ(silent[i].available() > 0, i < kMaxDialTargets) << i;
  }

  // Nothing left to dial is said so.
  std::vector<PathTarget> nowhere(targets.begin(), targets.begin() + 6);
  const auto refused = [&]() -> std::string {
    try {
      runtime_.block_on(dialler.endpoint.connect(server.key.public_key(), nowhere));
    } catch (const NodeError& error) {
      return error.text();
    }
    return "connected";
  }();
  EXPECT_EQ(refused, "no address to dial");
}

// A UDP socket on 127.0.0.1 that takes every datagram and answers none.
struct SilentSocket {
  SilentSocket() : socket(context, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}
  SocketAddr address() const { return *SocketAddr::parse("127.0.0.1:" + std::to_string(socket.local_endpoint().port())); }

  boost::asio::io_context context;
  boost::asio::ip::udp::socket socket;
};

// The first target never answers, or the first ones refuse at once, or there is none: the server,
// listed last, is reached one stagger later at most, and at once after targets that failed. Seven
// refusals waited out one stagger each would take 1.75 s.
TEST_F(QuicEndpointTest, AnUnansweredTargetDelaysTheNextByTheStaggerAndFailedOnesNotAtAll) {
  using std::chrono::milliseconds;
  constexpr milliseconds kSlack{1000};
  enum class First { None, Silent, Refusing };
  struct Case {
    const char* name;
    First first;
    milliseconds at_least;
    milliseconds at_most;
  };
  const Case cases[] = {
      {"only the server", First::None, milliseconds(0), kSlack},
      {"a silent socket first", First::Silent, kDialStagger, kDialStagger + kSlack},
      {"seven refusing sockets first", First::Refusing, milliseconds(0), kSlack},
  };
  Server server(serving());
  SilentSocket silent;
  Server refusing(QuicSettings{});
  for (int more = 1; more < 7; ++more) refusing.endpoint.bind_udp(*SocketAddr::parse("127.0.0.1:0"));
  // The process's first handshake pays for set-up that is not the dial's.
  runtime_.block_on(Dialler(server).dial());
  for (const auto& c : cases) {
    Dialler dialler(server);
    std::vector<PathTarget> targets;
    if (c.first == First::Silent) targets.push_back(PathTarget{dialler.target.path, silent.address()});
    if (c.first == First::Refusing) {
      for (const auto& address : refusing.endpoint.udp_addresses()) {
        targets.push_back(PathTarget{dialler.target.path, address});
      }
    }
    targets.push_back(dialler.target);
    const auto began = std::chrono::steady_clock::now();
    auto connection = runtime_.block_on(dialler.endpoint.connect(server.key.public_key(), targets));
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_EQ(connection.remote_address(), dialler.target.remote) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LE(took, c.at_most) << c.name;
  }
}

// With one outgoing handshake slot, a second connect waits until the first dial gives its slot up.
TEST_F(QuicEndpointTest, AConnectWaitsForAFreeHandshakeSlot) {
  using Instant = std::chrono::steady_clock::time_point;
  Server server(serving());
  QuicSettings settings;
  settings.max_outgoing_handshakes = 1;
  Dialler dialler(server, settings);
  SilentSocket silent;
  // Dials the silent socket and gives up after a while: the slot is free only after `gave_up`.
  auto hold_slot = [](QuicEndpoint& endpoint, EndpointId id, PathTarget target, Instant& gave_up) -> Task<void> {
    runtime::SystemClock clock;
    auto wait = [&]() -> Task<void> {
      co_await clock.sleep(std::chrono::milliseconds(600));
      gave_up = std::chrono::steady_clock::now();
    };
    co_await runtime::race(endpoint.connect(id, std::vector<PathTarget>(1, target)), wait());
  };
  Instant gave_up{};
  auto holding = boost::asio::co_spawn(
      runtime_.executor(),
      hold_slot(dialler.endpoint, server.key.public_key(), PathTarget{dialler.target.path, silent.address()}, gave_up),
      boost::asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return silent.socket.available() > 0; }));

  auto connection = runtime_.block_on(dialler.dial());
  const Instant connected = std::chrono::steady_clock::now();
  holding.get();
  EXPECT_EQ(connection.remote_id(), server.key.public_key());
  EXPECT_GE(connected, gave_up);
}

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Dials whose handshakes fail, by the peer's refusal or by this side's own check, leave nothing
// behind: every connection is freed once it has ended.
TEST_F(QuicEndpointTest, FailedDialsGiveTheirMemoryBack) {
  constexpr int kWarmUp = 100;
  constexpr int kDials = 1000;
  struct Case {
    const char* name;
    bool refuse;  // the server refuses every connection; else the dialler expects another id
    std::string failure;
  };
  const Case cases[] = {
      {"refused by the peer", true, "the peer refused the connection"},
      {"not the dialled id", false, "TLS handshake failed: the peer is not the dialled endpoint"},
  };
  for (const auto& c : cases) {
    Server server(c.refuse ? QuicSettings{} : serving());
    Dialler dialler(server);
    const EndpointId dialled = c.refuse ? server.key.public_key() : NodeKey::generate().public_key();
    auto dial_failing = [&](int count) {
      for (int i = 0; i < count; ++i) {
        try {
          runtime_.block_on(dialler.endpoint.connect(dialled, {dialler.target}));
          ADD_FAILURE() << c.name << ": connected";
          return;
        } catch (const NodeError& error) {
          ASSERT_EQ(error.text(), c.failure) << c.name;
        }
      }
      EXPECT_TRUE(testing::eventually([&] {
        return dialler.endpoint.connection_count() == 0 && server.endpoint.connection_count() == 0;
      })) << c.name;
    };
    dial_failing(kWarmUp);
    const std::size_t before = resident_bytes();
    dial_failing(kDials);
    const std::size_t after = resident_bytes();
    // A connection kept alive costs a few kilobytes; a thousand of them would show well above this.
    if (testing::kMemoryBoundsMeasured) {
      EXPECT_LT(after, before + (1u << 20)) << c.name << ": " << before << " -> " << after;
    }
  }
}

}  // namespace
}  // namespace vortan::net::quic
