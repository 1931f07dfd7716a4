// The relay server's authentication, driven by a hand-made WebSocket client so that a test can
// send what the node's own client never would.
#include <gtest/gtest.h>


#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <tuple>

#include "base/hex.hpp"
#include "net/node_key.hpp"
#include "net/relay_protocol/protocol.hpp"
#include "support/relay_server.hpp"
#include "test_support/sanitizers.hpp"

namespace vortan::net::relay_protocol {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::NodeKey;
using testing::RelayServer;

// A raw connection to the relay server, up to the challenge.
class RawClient {
 public:
  // Connects to the server on 127.0.0.1 under the Host header given ("127.0.0.1:{port}" when none).
  explicit RawClient(const RelayServer& server, std::string host = {}, bool expect_challenge = true,
                     const char* source = "127.0.0.1")
      : own_context_(std::make_unique<asio::io_context>()), ws_(*own_context_) {
    open(server, std::move(host), expect_challenge, source, 0);
  }

  // On a context shared with other clients, with a receive buffer of `receive_buffer_bytes`: one
  // of many clients that never read.
  RawClient(asio::io_context& context, const RelayServer& server, int receive_buffer_bytes,
            const std::string& source = "127.0.0.1")
      : ws_(context) {
    open(server, {}, true, source.c_str(), receive_buffer_bytes);
  }

  // Authenticates as the key's holder; true once the relay says ready.
  bool authenticate(const NodeKey& key) {
    const auto signature = key.sign(auth_message(challenge_, host_));
    write({FrameType::Auth, key.public_key(), std::vector<std::uint8_t>(signature.begin(), signature.end())});
    const auto ready = read();
    return ready && ready->type == FrameType::Ready;
  }

  const std::string& host() const { return host_; }
  const std::vector<std::uint8_t>& challenge() const { return challenge_; }

  void write(const Frame& frame) {
    const auto bytes = encode(frame);
    ws_.write(asio::buffer(bytes));
  }

  // The next frame; none when the server closed the connection.
  std::optional<Frame> read() {
    beast::flat_buffer buffer;
    boost::system::error_code error;
    ws_.read(buffer, error);
    if (error) return std::nullopt;
    return decode({static_cast<const std::uint8_t*>(buffer.cdata().data()), buffer.cdata().size()});
  }

  // The next frame of `type`, passing over the frames the relay may send before it (a peer-gone
  // notice, a datagram); none when the server closed the connection (`close_reason` says why).
  std::optional<Frame> read_next(FrameType type) {
    while (auto frame = read()) {
      if (frame->type == type) return frame;
    }
    return std::nullopt;
  }

  std::string close_reason() const { return std::string(ws_.reason().reason.c_str()); }

  // The next frame if one comes within `limit`, for a client on `context`; none otherwise, and then
  // the client reads no more.
  std::optional<Frame> read_within(asio::io_context& context, std::chrono::milliseconds limit) {
    beast::flat_buffer buffer;
    std::optional<boost::system::error_code> done;
    ws_.async_read(buffer, [&done](boost::system::error_code error, std::size_t) { done = error; });
    context.restart();
    context.run_for(limit);
    if (!done) {
      beast::get_lowest_layer(ws_).cancel();
      context.restart();
      context.run();
      return std::nullopt;
    }
    if (*done) return std::nullopt;
    return decode({static_cast<const std::uint8_t*>(buffer.cdata().data()), buffer.cdata().size()});
  }


 private:
  void open(const RelayServer& server, std::string host, bool expect_challenge, const char* source,
            int receive_buffer_bytes) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(asio::ip::tcp::v4());
    if (receive_buffer_bytes > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer_bytes));
    socket.bind({asio::ip::make_address(source), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    host_ = host.empty() ? "127.0.0.1:" + std::to_string(server.port()) : std::move(host);
    ws_.binary(true);
    ws_.handshake(host_, "/relay");
    const auto challenge = read();
    if (expect_challenge) {
      EXPECT_TRUE(challenge && challenge->type == FrameType::Challenge);
    }
    if (challenge && challenge->type == FrameType::Challenge) challenge_ = challenge->payload;
  }

  std::unique_ptr<asio::io_context> own_context_;  // none on a shared context
  websocket::stream<beast::tcp_stream> ws_;
  std::string host_;
  std::vector<std::uint8_t> challenge_;
};

Frame auth_frame(const EndpointId& claimed, const NodeKey& signer, std::span<const std::uint8_t> challenge,
                 std::string_view host) {
  const auto signature = signer.sign(auth_message(challenge, host));
  return {FrameType::Auth, claimed, std::vector<std::uint8_t>(signature.begin(), signature.end())};
}

// A relay in the middle passes this server's challenge to a victim under its own name and replays
// the victim's answer here: the server serves only its own names, so the signed name cannot match.
TEST(RelayAuthentication, OnlyTheServersOwnNamesAreServed) {
  const NodeKey key = NodeKey::generate();
  {
    RelayServer loopback;
    const std::string port = std::to_string(loopback.port());
    for (const std::string& name : std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "LocalHost",
                                                            "127.9.8.7:" + port}) {
      RawClient client(loopback, name);
      EXPECT_TRUE(client.authenticate(key)) << name;
    }
    for (const std::string& name : std::vector<std::string>{"relay-in-the-middle.example", "evil.example:" + port,
                                                            "128.0.0.1", "localhost.evil.example", "127.0.0.1:x"}) {
      RawClient client(loopback, name, false);
      EXPECT_TRUE(client.challenge().empty()) << name;
      EXPECT_EQ(client.close_reason(), "authentication failed") << name;
    }
  }
  RelayServer named(std::nullopt, {"relay.example", "Relay.Example:8443"});
  for (const char* name : {"relay.example", "RELAY.example", "relay.example:8443"}) {
    RawClient client(named, name);
    EXPECT_TRUE(client.authenticate(key)) << name;
  }
  for (const std::string& name : std::vector<std::string>{"127.0.0.1:" + std::to_string(named.port()),
                                                          "relay.example:443", "other.example"}) {
    RawClient client(named, name, false);
    EXPECT_TRUE(client.challenge().empty()) << name;
    EXPECT_EQ(client.close_reason(), "authentication failed") << name;
  }
}

// The all-zero id is a point of order 4, and with an all-zero signature the check of the signature
// passes for about one challenge in four: the relay must refuse such an id before it checks.
TEST(RelayAuthentication, AKeyOfSmallOrderNeverRegisters) {
  RelayServer server;
  const EndpointId zero{};
  for (int attempt = 0; attempt < 16; ++attempt) {
    RawClient client(server);
    client.write(Frame{FrameType::Auth, zero, std::vector<std::uint8_t>(kSignatureBytes, 0)});
    EXPECT_FALSE(client.read().has_value()) << attempt;
    EXPECT_EQ(client.close_reason(), "authentication failed") << attempt;
  }
}

TEST(RelayAuthentication, OnlyTheHolderOfTheKeyRegistersUnderItsId) {
  RelayServer server;
  const NodeKey honest = NodeKey::generate();
  const NodeKey impostor = NodeKey::generate();
  const std::vector<std::uint8_t> old_challenge(kChallengeBytes, 1);

  struct Case {
    const char* name;
    std::function<Frame(const RawClient&)> frame;
  };
  const Case refused[] = {
      {"another node's id", [&](const RawClient& c) { return auth_frame(honest.public_key(), impostor, c.challenge(), c.host()); }},
      {"another relay's host", [&](const RawClient& c) { return auth_frame(honest.public_key(), honest, c.challenge(), "127.0.0.2:1"); }},
      {"an earlier challenge", [&](const RawClient& c) { return auth_frame(honest.public_key(), honest, old_challenge, c.host()); }},
      {"a datagram instead", [&](const RawClient&) { return Frame{FrameType::Send, honest.public_key(), {1, 2, 3}}; }},
  };
  for (const auto& c : refused) {
    RawClient client(server);
    client.write(c.frame(client));
    EXPECT_FALSE(client.read().has_value()) << c.name;
    EXPECT_EQ(client.close_reason(), "authentication failed") << c.name;
  }
  EXPECT_TRUE(server.events().empty());

  RawClient client(server);
  client.write(auth_frame(honest.public_key(), honest, client.challenge(), client.host()));
  const auto ready = client.read();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->type, FrameType::Ready);
  const std::string id = hex::encode(honest.public_key());
  EXPECT_TRUE(server.wait_for([&](const auto& events) { return !events.empty(); }));
  EXPECT_EQ(server.registered(), std::set<std::string>{id});

  // The relay answers pings once the client is in.
  client.write({FrameType::Ping, {}, std::vector<std::uint8_t>(kPingBytes, 9)});
  const auto pong = client.read();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->type, FrameType::Pong);
  EXPECT_EQ(pong->payload, std::vector<std::uint8_t>(kPingBytes, 9));
}

}  // namespace
}  // namespace vortan::net::relay_protocol

namespace vortan::net::relay_protocol {
namespace {

TEST(RelayQueues, AClientThatDoesNotReadCostsTheServerBoundedMemory) {
  RelayServer server;
  const NodeKey asleep_key = NodeKey::generate();
  const NodeKey sender_key = NodeKey::generate();
  RawClient asleep(server);
  ASSERT_TRUE(asleep.authenticate(asleep_key));
  RawClient sender(server);
  ASSERT_TRUE(sender.authenticate(sender_key));
  const std::size_t before = server.resident_bytes();

  // 240 MB for a client that reads nothing; the relay keeps a few megabytes and drops the rest.
  const std::vector<std::uint8_t> datagram(60'000, 7);
  for (int i = 0; i < 4'000; ++i) sender.write({FrameType::Send, asleep_key.public_key(), datagram});
  // Frames come back before the pong: the relay says a node is gone for a datagram to one that is
  // not there, as it does for the sleeping client once it drops it (10 s with a full queue, which
  // a slow machine reaches before it has handled every datagram).
  sender.write({FrameType::Send, NodeKey::generate().public_key(), {1, 2, 3}});
  // The relay answers in order, so the pong comes after it has handled every datagram.
  sender.write({FrameType::Ping, {}, std::vector<std::uint8_t>(kPingBytes, 1)});
  const auto pong = sender.read_next(FrameType::Pong);
  ASSERT_TRUE(pong.has_value()) << "the relay closed the connection: " << sender.close_reason();
  if (testing::kMemoryBoundsMeasured) {
    EXPECT_LT(server.resident_bytes(), before + 32 * 1024 * 1024);
  }
}

}  // namespace
}  // namespace vortan::net::relay_protocol

namespace vortan::net::relay_protocol {
namespace {

// A TCP connection that never sends its upgrade request.
struct IdleConnection {
  explicit IdleConnection(asio::io_context& context, const RelayServer& server) : socket(context) {
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  }
  // Whether the server has closed it (within the time given).
  bool closed_by_server(std::chrono::milliseconds within) {
    socket.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      char byte = 0;
      boost::system::error_code error;
      socket.read_some(asio::buffer(&byte, 1), error);
      if (error == asio::error::eof || error == asio::error::connection_reset) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  asio::ip::tcp::socket socket;
};

TEST(RelayAdmission, OneSourceCannotTakeEveryPlaceOfTheUnauthenticated) {
  RelayServer server;
  asio::io_context context;
  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(std::make_unique<IdleConnection>(context, server));
  EXPECT_FALSE(idle.front()->closed_by_server(std::chrono::milliseconds(200)));

  // The seventeenth from the same address is closed at once; another address still gets in.
  IdleConnection one_more(context, server);
  EXPECT_TRUE(one_more.closed_by_server(std::chrono::seconds(2)));
  const NodeKey honest = NodeKey::generate();
  RawClient other_source(server, "127.0.0.1:" + std::to_string(server.port()), true, "127.0.0.2");
  EXPECT_TRUE(other_source.authenticate(honest));

  // A place that frees up is the source's again, and an authenticated client holds none.
  idle.pop_back();
  const NodeKey second = NodeKey::generate();
  bool in = false;
  for (int attempt = 0; attempt < 50 && !in; ++attempt) {
    try {
      RawClient client(server, {}, false);
      in = !client.challenge().empty() && client.authenticate(second);
    } catch (const std::exception&) {
    }
    if (!in) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(in);
}

// Keys cost nothing: an attacker with a new key for every connection holds only what its address
// and its network may hold, and new clients elsewhere still authenticate, at once, while it does.
// Its places are free again once its connections end.
TEST(RelayAdmission, KeysOfOneAddressOrNetworkHoldOnlyTheirShare) {
  RelayServer server;
  asio::io_context context;
  struct Flood {
    const char* name;
    std::vector<std::string> sources;
    int per_source;
    std::size_t held;  // the default caps: 64 an address, 256 a network
  };
  for (const Flood& flood : {Flood{"one address", {"127.0.3.1"}, 80, 64},
                             Flood{"five addresses of one network",
                                   {"127.0.5.1", "127.0.5.2", "127.0.5.3", "127.0.5.4", "127.0.5.5"},
                                   64,
                                   256}}) {
    std::vector<std::unique_ptr<RawClient>> held;
    std::size_t refused = 0;
    for (const auto& source : flood.sources) {
      for (int i = 0; i < flood.per_source; ++i) {
        try {
          auto client = std::make_unique<RawClient>(context, server, 0, source);
          if (client->authenticate(NodeKey::generate())) held.push_back(std::move(client));
        } catch (const std::exception&) {
          ++refused;
        }
      }
    }
    EXPECT_EQ(held.size(), flood.held) << flood.name;
    EXPECT_EQ(refused, flood.sources.size() * static_cast<std::size_t>(flood.per_source) - flood.held) << flood.name;

    int in = 0;
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 5; ++i) {
      const auto started = std::chrono::steady_clock::now();
      try {
        RawClient honest(server, {}, true, "127.0.0.1");
        if (honest.authenticate(NodeKey::generate())) ++in;
      } catch (const std::exception&) {
      }
      slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started));
    }
    EXPECT_EQ(in, 5) << flood.name;
    EXPECT_LT(slowest, std::chrono::seconds(2)) << flood.name << ": " << slowest.count() << " ms";

    // The flood's connections end; its address gets its places back.
    held.clear();
    bool back = false;
    for (int attempt = 0; attempt < 100 && !back; ++attempt) {
      try {
        RawClient again(server, {}, false, flood.sources.front().c_str());
        back = !again.challenge().empty() && again.authenticate(NodeKey::generate());
      } catch (const std::exception&) {
      }
      if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(back) << flood.name;
  }
}

// Sixteen networks of four addresses fill every place of the server (4,096) with clients that
// authenticate, each network to its share. Newcomers from a network that holds none still get in,
// every one of them while the others stay, as the largest network gives a client up each time; a
// new client from a network at its share is refused.
TEST(RelayAdmission, AtTheTotalTheLargestNetworkMakesRoomForANewcomer) {
  RelayServer server;
  asio::io_context context;
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int network = 0; network < 16; ++network) {
    for (int address = 1; address <= 4; ++address) {
      const std::string source = "127.30." + std::to_string(network) + "." + std::to_string(address);
      for (int i = 0; i < 64; ++i) {
        flood.push_back(std::make_unique<RawClient>(context, server, 0, source));
        ASSERT_TRUE(flood.back()->authenticate(NodeKey::generate())) << source << " " << i;
      }
    }
  }
  ASSERT_EQ(flood.size(), 4096u);

  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (int i = 0; i < 5; ++i) {
    try {
      auto client = std::make_unique<RawClient>(context, server, 0, "127.0.0.1");
      if (client->authenticate(NodeKey::generate())) newcomers.push_back(std::move(client));
    } catch (const std::exception&) {
    }
  }
  EXPECT_EQ(newcomers.size(), 5u);
  EXPECT_TRUE(server.wait_for([](const auto& events) {
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return !e.registered; }) == 5;
  })) << "five of the flood's clients made room";

  bool refused = false;
  try {
    RawClient again(context, server, 0, "127.30.0.1");
    refused = !again.authenticate(NodeKey::generate());
  } catch (const std::exception&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
}

// One sender fills a client's whole queue while the client is busy: another sender's datagram
// still gets in, in place of the flood's newest, and reaches the client once it reads.
TEST(RelayQueues, AFloodingSenderCannotCrowdOutAnotherSendersDatagrams) {
  RelayServer server;
  asio::io_context context;
  const NodeKey bob_key = NodeKey::generate(), alice_key = NodeKey::generate(), flooder_key = NodeKey::generate();
  RawClient bob(context, server, 4096);
  RawClient alice(server), flooder(server);
  ASSERT_TRUE(bob.authenticate(bob_key));
  ASSERT_TRUE(alice.authenticate(alice_key));
  ASSERT_TRUE(flooder.authenticate(flooder_key));

  // Eight times the 4 MiB a client's queue holds (and more than the sockets between hold), while bob
  // reads nothing.
  const std::vector<std::uint8_t> datagram(60'000, 7);
  for (int i = 0; i < 600; ++i) flooder.write({FrameType::Send, bob_key.public_key(), datagram});
  flooder.write({FrameType::Ping, {}, std::vector<std::uint8_t>(kPingBytes, 1)});
  ASSERT_TRUE(flooder.read_next(FrameType::Pong));
  // As large as the flood's, so that it does not slip into what the flood leaves of the share.
  const std::vector<std::uint8_t> honest(60'000, 9);
  alice.write({FrameType::Send, bob_key.public_key(), honest});
  alice.write({FrameType::Ping, {}, std::vector<std::uint8_t>(kPingBytes, 2)});
  ASSERT_TRUE(alice.read_next(FrameType::Pong));

  bool from_alice = false;
  std::size_t flood_frames = 0;
  while (auto frame = bob.read_within(context, std::chrono::milliseconds(1'500))) {
    if (frame->type != FrameType::Receive) continue;
    if (frame->id == alice_key.public_key()) {
      from_alice = frame->payload == honest;
      break;
    }
    ++flood_frames;
  }
  EXPECT_TRUE(from_alice);
  EXPECT_GT(flood_frames, 0u);
  EXPECT_LT(flood_frames, 600u);
}

TEST(RelayQueues, AClientThatNeverReadsIsDroppedAndTheOthersGoOn) {
  RelayServer server;
  const NodeKey asleep_key = NodeKey::generate(), sender_key = NodeKey::generate(), other_key = NodeKey::generate();
  RawClient asleep(server);
  ASSERT_TRUE(asleep.authenticate(asleep_key));
  RawClient sender(server);
  ASSERT_TRUE(sender.authenticate(sender_key));
  RawClient other(server);
  ASSERT_TRUE(other.authenticate(other_key));
  const std::string asleep_id = hex::encode(asleep_key.public_key());

  // The sleeper's socket and queue fill up; once its queue has been full for the server's stall
  // time (10 s) it is dropped.
  const std::vector<std::uint8_t> datagram(60'000, 7);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  bool dropped = false;
  while (!dropped && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 50; ++i) sender.write({FrameType::Send, asleep_key.public_key(), datagram});
    dropped = server.wait_for(
        [&](const auto& events) {
          return std::any_of(events.begin(), events.end(),
                             [&](const auto& event) { return !event.registered && event.id == asleep_id; });
        },
        std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(dropped);

  sender.write({FrameType::Send, other_key.public_key(), {1, 2, 3}});
  const auto received = other.read();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->type, FrameType::Receive);
  EXPECT_EQ(received->payload, (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace vortan::net::relay_protocol

namespace vortan::net::relay_protocol {
namespace {

// Keys that authenticate and never read, and one client that floods them all with more than twice
// what the relay queues in all: the relay's memory stays within that total, and two clients that
// read still exchange datagrams, since the sleepers hold only their share of it.
TEST(RelayQueues, ThousandsOfClientsThatNeverReadLeaveRoomForThoseThatDo) {
  constexpr int kSleepers = 2'000;
  [[maybe_unused]] constexpr std::size_t kRelayTotal = 256 * 1024 * 1024;  // the relay's default total of queued bytes
  RelayServer server;
  const NodeKey alice_key = NodeKey::generate(), bob_key = NodeKey::generate(), flooder_key = NodeKey::generate();
  RawClient alice(server), bob(server), flooder(server);
  ASSERT_TRUE(alice.authenticate(alice_key));
  ASSERT_TRUE(bob.authenticate(bob_key));
  ASSERT_TRUE(flooder.authenticate(flooder_key));

  asio::io_context context;
  std::vector<std::unique_ptr<RawClient>> sleepers;
  std::vector<EndpointId> sleeper_ids;
  for (int i = 0; i < kSleepers; ++i) {
    const NodeKey key = NodeKey::generate();
    // Spread over networks and addresses, so that no address or network holds more than its share.
    const std::string source = "127.10." + std::to_string(i / 128) + "." + std::to_string(1 + (i % 128) / 32);
    sleepers.push_back(std::make_unique<RawClient>(context, server, 4096, source));
    ASSERT_TRUE(sleepers.back()->authenticate(key)) << i;
    sleeper_ids.push_back(key.public_key());
  }
  const std::size_t before = server.resident_bytes();

  const std::vector<std::uint8_t> datagram(60'000, 7);
  for (int round = 0; round < 5; ++round) {
    for (const auto& id : sleeper_ids) flooder.write({FrameType::Send, id, datagram});
  }
  // The relay answers in order, so the pong comes after it has handled every datagram.
  flooder.write({FrameType::Ping, {}, std::vector<std::uint8_t>(kPingBytes, 1)});
  const auto pong = flooder.read();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->type, FrameType::Pong);
  if (testing::kMemoryBoundsMeasured) {
    EXPECT_LT(server.resident_bytes(), before + kRelayTotal + 32 * 1024 * 1024);
  }

  for (auto [from, to, to_key] : {std::tuple{&alice, &bob, &bob_key}, std::tuple{&bob, &alice, &alice_key}}) {
    from->write({FrameType::Send, to_key->public_key(), {1, 2, 3}});
    const auto received = to->read();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->type, FrameType::Receive);
    EXPECT_EQ(received->payload, (std::vector<std::uint8_t>{1, 2, 3}));
  }
}

}  // namespace
}  // namespace vortan::net::relay_protocol
