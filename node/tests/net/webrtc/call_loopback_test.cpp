// Real calls on loopback: a hosting node's WebRTC task on GStreamer's webrtcbin, registered at the
// signalling test server, and a caller in Node.js over libdatachannel (tools/signal/caller.mjs) that
// reaches it through that server, puts a shard over a data channel and gets it back; directly, and
// relayed through coturn.
#include "net/webrtc/task.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "net/webrtc/call.hpp"
#include "net/webrtc/gst_stack.hpp"
#include "net/request_rate.hpp"
#include "net/wire.hpp"
#include "support/memory_shards.hpp"
#include "support/merkle_reference.hpp"
#include "support/paths.hpp"
#include "support/peer_exchanges.hpp"
#include "support/signal_server.hpp"
#include "support/turn_server.hpp"
#include "test_support/process.hpp"
#include "test_support/sanitizers.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::net::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A hosting node as far as calls go: its WebRTC task on the real stack, following a relay list
// with one relay whose signal URL is the test server's.
class HostingNode {
 public:
  // `driver`, when given, is handed the real call driver and runs the calls.
  explicit HostingNode(std::vector<IceServer> ice_servers,
                       std::shared_ptr<ShardHandler> handler = nullptr,
                       std::function<CallDriver(CallDriver)> driver = nullptr)
      : task_(runtime::spawn_job(runtime_.executor(),
                                 run(std::make_shared<const NodeKey>(NodeKey::generate()),
                                     handler ? std::move(handler) : shards_, watch_.subscribe(),
                                     token_, std::make_shared<runtime::SystemClock>(),
                                     driver ? driver(call::call_driver(make_gst_stack()))
                                            : call::call_driver(make_gst_stack())))) {
    auto relays = std::make_shared<Relays>();
    relays->version = 1;
    relays->relays.push_back(Relay{"eu", "https://relay.example/", signal_.url(), std::move(ice_servers)});
    watch_.send(std::move(relays));
    if (!signal_.wait_for_count("ready", 1)) throw std::runtime_error("the node did not register");
  }
  ~HostingNode() {
    token_.cancel();
    runtime_.block_on(task_.join());
  }
  HostingNode(const HostingNode&) = delete;
  HostingNode& operator=(const HostingNode&) = delete;

  testing::SignalServer& signal() { return signal_; }
  const testing::MemoryShards& shards() const { return *shards_; }

 private:
  runtime::Runtime runtime_{2};
  testing::SignalServer signal_;
  RelaysWatch watch_{nullptr};
  runtime::CancelToken token_;
  std::shared_ptr<testing::MemoryShards> shards_ = std::make_shared<testing::MemoryShards>();
  runtime::JoinHandle<void> task_;
};

struct CallerRun {
  int exit_code = -1;
  std::vector<nlohmann::json> events;
  Bytes response;  // everything the provider sent before its end marker

  const nlohmann::json* event(const std::string& name) const {
    for (const auto& item : events) {
      if (item.value("event", "") == name) return &item;
    }
    return nullptr;
  }
  std::string transcript() const {
    std::string text;
    for (const auto& item : events) text += item.dump() + "\n";
    return text;
  }
};

struct CallerOptions {
  nlohmann::json ice_servers = nlohmann::json::array();
  bool relay_only = false;
  int timeout_ms = 60'000 * testing::kSlowdown;
};

// One call from a caller process: one request, the whole response.
CallerRun call_provider(HostingNode& node, const Bytes& request, const CallerOptions& options = {}) {
  const testing::TempDir dir;
  {
    std::ofstream out(dir / "request", std::ios::binary);
    out.write(reinterpret_cast<const char*>(request.data()), static_cast<std::streamsize>(request.size()));
  }
  testing::Child caller({"node", std::string(VORTAN_SOURCE_DIR) + "/tools/signal/caller.mjs", "--signal",
                         node.signal().url(), "--request", (dir / "request").string(), "--out",
                         (dir / "response").string(), "--ice-servers", options.ice_servers.dump(), "--relay-only",
                         options.relay_only ? "1" : "0", "--timeout", std::to_string(options.timeout_ms)});
  CallerRun result;
  for (std::string line = caller.read_line(); !line.empty(); line = caller.read_line()) {
    result.events.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  result.exit_code = caller.wait();
  std::ifstream in(dir / "response", std::ios::binary);
  result.response.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return result;
}

Bytes request_bytes(const wire::Request& request, const Bytes& body = {}) {
  const std::string line = wire::to_json_text(request) + "\n";
  Bytes bytes(line.begin(), line.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// The response line as JSON, and the bytes after it.
std::pair<nlohmann::json, Bytes> split_response(const Bytes& response) {
  const auto end = std::find(response.begin(), response.end(), '\n');
  if (end == response.end()) return {nlohmann::json(), {}};
  return {nlohmann::json::parse(std::string(response.begin(), end), nullptr, false), Bytes(end + 1, response.end())};
}

// Puts the shard over one call and gets it back over another; checks what came back against the
// shard's root.
void put_and_get(HostingNode& node, const Bytes& shard, const CallerOptions& options = {}) {
  const CallerRun put = call_provider(node, request_bytes(wire::Put{7, 1, shard.size()}, shard), options);
  ASSERT_EQ(put.exit_code, 0) << put.transcript();
  ASSERT_NE(put.event("answer"), nullptr);
  EXPECT_EQ(split_response(put.response).first.value("ok", false), true) << put.transcript();
  ASSERT_EQ(node.shards().shard(7, 1), shard);

  const CallerRun got = call_provider(node, request_bytes(wire::Get{7, 1, 0, std::nullopt}), options);
  ASSERT_EQ(got.exit_code, 0) << got.transcript();
  const auto [line, bytes] = split_response(got.response);
  EXPECT_EQ(line.value("ok", false), true) << got.transcript();
  EXPECT_EQ(line.value("len", std::uint64_t{0}), shard.size());
  EXPECT_EQ(test_support::naive_root(bytes), test_support::naive_root(shard));
  // Every message of the provider's is within the framing's limit.
  EXPECT_LE(got.event("done")->value("largest", 0), 16'384);
}

// A STUN URL on loopback: the node then also opens a socket on 127.0.0.1, which the caller reaches.
std::vector<IceServer> loopback_stun() { return {IceServer{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt}}; }

TEST(WebRtcCallLoopback, AShardPutAndGotBackOverDataChannels) {
  HostingNode node(loopback_stun());
  put_and_get(node, testing::random_bytes(200'000, 1));
  // Each call's messages: the answer first, then candidates, nothing after the null candidate.
  std::map<std::string, std::vector<nlohmann::json>> by_call;
  for (const auto& event : node.signal().events("message")) {
    by_call[event["message"].value("call", "")].push_back(event["message"]);
  }
  ASSERT_EQ(by_call.size(), 2u);
  // Host candidates only on the addresses the call prepared.
  std::set<std::string> host_addrs;
  for (const auto& endpoint : runtime::block_on(call::discover_host_addrs(call::filter_ice_servers(loopback_stun())))) {
    host_addrs.insert(endpoint.address().to_string());
  }
  ASSERT_TRUE(host_addrs.contains("127.0.0.1"));
  for (const auto& [call, messages] : by_call) {
    for (const auto& message : messages) {
      if (!message.contains("candidate") || !message["candidate"].is_object()) continue;
      const std::string line = message["candidate"]["candidate"];
      if (line.find(" typ host") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 5; ++i) fields >> field;
      EXPECT_TRUE(host_addrs.contains(field)) << line;
    }
    EXPECT_EQ(messages.front()["t"], "answer") << call;
    EXPECT_GT(messages.size(), 1u) << call;
    for (std::size_t i = 1; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i]["t"], "candidate") << call;
      if (messages[i]["candidate"].is_null()) {
        EXPECT_EQ(i, messages.size() - 1) << call;
      }
    }
  }

  // An offer that is no SDP at all: one error, nothing else for that call.
  node.signal().command("offers 1");
  ASSERT_TRUE(node.signal().wait_for([](const std::vector<nlohmann::json>& events) {
    return std::any_of(events.begin(), events.end(), [](const nlohmann::json& event) {
      return event.value("event", "") == "message" && event["message"].value("t", "") == "error";
    });
  }));
  std::vector<nlohmann::json> for_the_offer;
  for (const auto& event : node.signal().events("message")) {
    if (event["message"].value("to", "") == "00000000000000000000000000000001") for_the_offer.push_back(event["message"]);
  }
  ASSERT_EQ(for_the_offer.size(), 1u);
  EXPECT_EQ(for_the_offer[0]["t"], "error");
  EXPECT_EQ(for_the_offer[0]["code"], "bad_request");
}

TEST(WebRtcCallLoopback, TenMebibytesPassInFullMessagesBothWays) {
  if (testing::kThreadSanitizer) {
    // The caller, uninstrumented, sends faster than the node, slowed there, serves the channel: the
    // node then closes it as it closes any caller's that outruns it (the case below).
    GTEST_SKIP() << "the node serves more slowly than the caller sends under ThreadSanitizer";
  }
  HostingNode node(loopback_stun());
  put_and_get(node, testing::random_bytes(10 * 1024 * 1024, 2));
}

// A hosting side whose store never takes a put's bytes.
class StalledStore final : public ShardHandler {
 public:
  runtime::Task<void> put(std::uint64_t, std::uint32_t, std::uint64_t, ByteReader&) override {
    const runtime::CancelToken never;
    co_await never.cancelled();
  }
  runtime::Task<ShardReply> get(std::uint64_t, std::uint32_t, std::uint64_t,
                                const std::optional<wire::ReadAuth>&) override {
    throw NodeError::not_found("No such shard.");
  }
  runtime::Task<SegmentReply> segment(std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                                      const std::optional<wire::ReadAuth>&) override {
    throw NodeError::not_found("No such shard.");
  }
  runtime::Task<void> receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                              const std::string&) override {
    co_return;
  }
};

TEST(WebRtcCallLoopback, ACallerThatOutrunsTheServingLosesItsChannel) {
  HostingNode node(loopback_stun(), std::make_shared<StalledStore>());
  // 20 MiB that nobody reads: the pipes fill, then the channel's receive queue, and the node
  // closes the channel rather than hold what keeps coming.
  const Bytes shard = testing::random_bytes(20 * 1024 * 1024, 4);
  const CallerRun put = call_provider(node, request_bytes(wire::Put{7, 1, shard.size()}, shard));
  ASSERT_NE(put.event("open"), nullptr) << put.transcript();
  ASSERT_NE(put.event("failed"), nullptr) << put.transcript();
  // Closed under the caller while it was still sending, or before the response.
  EXPECT_NE(put.event("failed")->value("reason", "").find("closed"), std::string::npos) << put.transcript();
}

// The attacker's calls: offers of the signalling server's own ("v=0 offer n"), held until the
// node evicts them or stops. Every other offer is a real call.
struct HeldAttack {
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> released{0};

  std::function<CallDriver(CallDriver)> driver() {
    return [this](CallDriver real) -> CallDriver {
      return [this, real](CallStart start) -> runtime::Task<void> {
        if (!start.offer_sdp.starts_with("v=0 offer ")) return real(std::move(start));
        return hold(this, std::move(start));
      };
    };
  }

  static runtime::Task<void> hold(HeldAttack* self, CallStart start) {
    self->held.fetch_add(1);
    co_await start.slot->cancel.cancelled();
    self->released.fetch_add(1);
  }
};

TEST(WebRtcCallLoopback, AnHonestCallerGetsThroughWhileAnotherPartyHoldsEveryCall) {
  HeldAttack attack;
  HostingNode node(loopback_stun(), nullptr, attack.driver());
  // Eight sessions of eight calls each: every call slot of the node, none of them carrying data.
  for (int i = 0; i < 8; ++i) {
    node.signal().command("offers 8 0000000000000000000000000000a00" + std::to_string(i));
  }
  ASSERT_TRUE(testing::eventually([&] { return attack.held.load() == 64; }));
  // Once a window has passed without their traffic floor, they give way to callers that come.
  std::this_thread::sleep_for(call::kCallWindow + std::chrono::seconds(1));
  const Bytes shard = testing::random_bytes(300'000, 5);
  int succeeded = 0;
  std::chrono::steady_clock::duration slowest{};
  for (std::uint32_t slot = 0; slot < 3; ++slot) {
    const auto began = std::chrono::steady_clock::now();
    const CallerRun put = call_provider(node, request_bytes(wire::Put{9, slot, shard.size()}, shard));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
    if (put.exit_code == 0 && split_response(put.response).first.value("ok", false)) ++succeeded;
    EXPECT_EQ(put.exit_code, 0) << put.transcript();
    // The first honest call pushed one of the attacker's out, and that call ended at once.
    if (slot == 0) {
      EXPECT_EQ(attack.released.load(), 1u);
    }
  }
  std::cout << "honest puts " << succeeded << " of 3, slowest "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
  EXPECT_EQ(succeeded, 3);
  EXPECT_LT(slowest, std::chrono::seconds(15) * testing::kSlowdown);
  EXPECT_EQ(node.shards().shard(9, 2), shard);
}

// A hosting side that answers every get NOT_FOUND and counts the requests that reached it by the
// peer it was asked to keep apart (for_peer); "" for requests of no named peer.
class PeerCountingStore final : public ShardHandler {
 public:
  struct Counts {
    std::mutex mutex;  // guards `by_peer`
    std::map<std::string, int> by_peer;
  };

  explicit PeerCountingStore(std::shared_ptr<Counts> counts = std::make_shared<Counts>(), std::string peer = "")
      : counts_(std::move(counts)), peer_(std::move(peer)) {}

  std::shared_ptr<ShardHandler> for_peer(const std::string& peer) override {
    return std::make_shared<PeerCountingStore>(counts_, peer);
  }
  runtime::Task<void> put(std::uint64_t, std::uint32_t, std::uint64_t, ByteReader&) override {
    count();
    throw NodeError::not_found("No such order.");
  }
  runtime::Task<ShardReply> get(std::uint64_t, std::uint32_t, std::uint64_t,
                                const std::optional<wire::ReadAuth>&) override {
    count();
    throw NodeError::not_found("No such shard.");
  }
  runtime::Task<SegmentReply> segment(std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                                      const std::optional<wire::ReadAuth>&) override {
    count();
    throw NodeError::not_found("No such shard.");
  }
  runtime::Task<void> receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                              const std::string&) override {
    count();
    co_return;
  }

  std::map<std::string, int> by_peer() const {
    std::lock_guard lock(counts_->mutex);
    return counts_->by_peer;
  }
  int most() const {
    int most = 0;
    for (const auto& [peer, count] : by_peer()) most = std::max(most, count);
    return most;
  }

 private:
  void count() {
    std::lock_guard lock(counts_->mutex);
    ++counts_->by_peer[peer_];
  }

  std::shared_ptr<Counts> counts_;
  std::string peer_;
};

TEST(WebRtcCallLoopback, ACallerFloodingRequestsIsHeldToARateOfItsOwnAndAnotherCallerIsAnswered) {
  auto store = std::make_shared<PeerCountingStore>();
  HostingNode node(loopback_stun(), store);
  const testing::TempDir dir;
  {
    std::ofstream out(dir / "request", std::ios::binary);
    out << wire::to_json_text(wire::Request(wire::Get{999, 0, 0, std::nullopt})) << "\n";
  }
  const auto started = std::chrono::steady_clock::now();
  // Four channels at a time on one call, one exchange after another, for five seconds.
  testing::Child flooder({"node", std::string(VORTAN_SOURCE_DIR) + "/tools/signal/caller.mjs", "--signal",
                          node.signal().url(), "--request", (dir / "request").string(), "--out",
                          (dir / "unused").string(), "--flood", "5000", "--channels", "4", "--timeout", "60000"});
  ASSERT_TRUE(testing::eventually([&] { return store->most() >= 4; }, std::chrono::seconds(30))) << store->most();
  const CallerRun other = call_provider(node, request_bytes(wire::Get{998, 0, 0, std::nullopt}));
  EXPECT_EQ(other.exit_code, 0) << other.transcript();
  EXPECT_EQ(split_response(other.response).first.value("err", ""), "NOT_FOUND") << other.transcript();

  std::vector<nlohmann::json> events;
  for (std::string line = flooder.read_line(); !line.empty(); line = flooder.read_line()) {
    events.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  std::string transcript;
  for (const auto& event : events) transcript += event.dump() + "\n";
  EXPECT_EQ(flooder.wait(), 0) << transcript;
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto flood = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.value("event", "") == "flood"; });
  ASSERT_NE(flood, events.end()) << transcript;
  std::cout << "flood: " << flood->dump() << " in " << elapsed << " s\n";

  // Each caller is a peer of its own, named by its certificate, and the flooder had its own rate.
  const auto by_peer = store->by_peer();
  ASSERT_EQ(by_peer.size(), 2u);
  const RequestRateLimits limits;
  for (const auto& [peer, count] : by_peer) {
    EXPECT_TRUE(peer.starts_with("webrtc certificate ")) << peer;
    EXPECT_GE(count, 1) << peer;
    EXPECT_LE(count, limits.burst + limits.per_peer * elapsed) << peer << ": " << count << " in " << elapsed << " s";
  }
}

// Strangers' calls cost the node only while they last: after each fresh caller has got a 1 MiB
// shard and gone, no pipeline of theirs is left and the memory they took has come back (measured
// outside the sanitizer builds, whose resident size is mostly the sanitizer's own).
TEST(WebRtcCallLoopback, CallersThatComeAndGoLeaveNoPipelineAndTheirMemoryComesBack) {
  constexpr int kCallers = 16;
  // What the node may still hold once every caller has gone, above what it held before them: the
  // threads GStreamer keeps in its pools and the allocator's slack, which level off at 10-15 MB
  // however many callers came, where a pipeline left behind costs over 3 MB each.
  constexpr std::size_t kLeftBytes = 20 * 1024 * 1024;
  HostingNode node(loopback_stun());
  const Bytes shard = testing::random_bytes(1024 * 1024, 6);
  // The warm-up call: GStreamer's plugins and the node's first buffers are loaded for good.
  const CallerRun put = call_provider(node, request_bytes(wire::Put{7, 1, shard.size()}, shard));
  ASSERT_EQ(put.exit_code, 0) << put.transcript();
  EXPECT_TRUE(testing::eventually([] { return live_pipelines() == 0; }, std::chrono::seconds(30)))
      << live_pipelines() << " pipelines after the warm-up call";
  const std::size_t before = testing::resident_bytes();
  std::size_t peak = before;
  for (int caller = 0; caller < kCallers; ++caller) {
    const CallerRun got = call_provider(node, request_bytes(wire::Get{7, 1, 0, std::nullopt}));
    ASSERT_EQ(got.exit_code, 0) << got.transcript();
    EXPECT_EQ(split_response(got.response).second.size(), shard.size()) << got.transcript();
    peak = std::max(peak, testing::resident_bytes());
  }
  const bool released = testing::eventually([] { return live_pipelines() == 0; }, std::chrono::seconds(30));
  const std::size_t after = testing::resident_bytes();
  std::cout << kCallers << " callers: " << before / 1e6 << " MB before, " << peak / 1e6 << " MB at peak, " << after / 1e6
            << " MB after, " << live_pipelines() << " pipelines left\n";
  EXPECT_TRUE(released) << live_pipelines() << " pipelines left";
  if (testing::kMemoryBoundsMeasured) {
    EXPECT_LE(after, before + kLeftBytes);
  }
}

TEST(WebRtcCallLoopback, ACallRelayedThroughTurn) {
  if (!testing::TurnServer::installed()) GTEST_SKIP() << "coturn's turnserver is not installed (./setup installs it)";
  const testing::TurnServer turn;
  HostingNode node({IceServer{{turn.url()}, turn.username(), turn.credential()}});
  CallerOptions options;
  options.ice_servers = nlohmann::json::array(
      {"turn:" + turn.username() + ":" + turn.credential() + "@127.0.0.1:" + std::to_string(turn.port())});
  // The caller has relayed candidates only: the call can only go through the TURN server.
  options.relay_only = true;
  put_and_get(node, testing::random_bytes(300'000, 3), options);
}

}  // namespace
}  // namespace vortan::net::webrtc
