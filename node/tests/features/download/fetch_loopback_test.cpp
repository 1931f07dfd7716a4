// The shard fetch and whole downloads over real QUIC endpoints on 127.0.0.1. A scripted provider
// answers a get with bytes of the test's choosing: the declared length against the order's shard
// size, short and long bodies, refusals, a missing leaf or proof, a body that stalls, and what the
// request line carries. Then a prepared file served by provider harnesses comes back
// byte-identical, also with 2k of its 3k providers gone.
#include "features/download/adapters/peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_tracker.hpp"
#include "features/chain_sync/service.hpp"
#include "features/download/service.hpp"
#include "features/receipts/adapters/peer.hpp"
#include "features/wallet/keys.hpp"
#include "features/wallet/service.hpp"
#include "net/endpoint_addr.hpp"
#include "net/node_key.hpp"
#include "net/quic/peer_net.hpp"
#include "net/quic/quic.hpp"
#include "store/db/db.hpp"
#include "support/collecting_sink.hpp"
#include "support/peer_exchanges.hpp"
#include "support/prepared_order.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::download {
namespace {

const std::string kLeafHex = "0x" + std::string(64, 'a');

// Answers every get with `answer` (a header line and body bytes), then ends its side unless told
// to hold the stream open; keeps each request line it was sent. Its coroutines refer to it, so it
// goes only once they have ended: a dial that completes as it closes still finds it whole.
class ScriptedProvider {
 public:
  explicit ScriptedProvider(runtime::Runtime& runtime)
      : runtime_(runtime), key_(net::NodeKey::generate()), endpoint_(key_, serving()) {
    endpoint_.bind_udp(*net::SocketAddr::parse("127.0.0.1:0"));
    boost::asio::co_spawn(runtime.executor(), accept_loop(running_.token()), boost::asio::detached);
  }
  ~ScriptedProvider() {
    endpoint_.close();
    running_.close();
    runtime_.block_on(running_.wait());
  }

  std::string endpoint_text() {
    net::EndpointAddr addr;
    addr.id = key_.public_key();
    addr.addrs.insert(endpoint_.udp_addresses().front());
    return net::endpoint_addr_json(addr);
  }

  void script(std::string answer, bool finish = true) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    finish_ = finish;
    trickle_.reset();
  }
  // After the answer, one more byte every `every`, without end: a holder that sends too slowly.
  void trickle(std::string answer, std::chrono::milliseconds every) {
    script(std::move(answer), false);
    std::lock_guard lock(mutex_);
    trickle_ = every;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static net::quic::QuicSettings serving() {
    net::quic::QuicSettings settings;
    settings.accept_alpn = std::string(net::quic::kAlpn);
    return settings;
  }

  runtime::Task<void> accept_loop(runtime::TaskTracker::Token) {
    auto executor = co_await boost::asio::this_coro::executor;
    while (auto connection = co_await endpoint_.accept()) {
      boost::asio::co_spawn(executor, serve(std::move(*connection), running_.token()), boost::asio::detached);
    }
  }

  runtime::Task<void> serve(net::quic::QuicConnection connection, runtime::TaskTracker::Token) {
    try {
      auto stream = co_await connection.accept_bidi_stream();
      net::BufferedReader reader(std::move(stream.receive));
      std::vector<std::uint8_t> line;
      co_await reader.read_until('\n', net::wire::kMaxLineBytes, line);
      std::string answer;
      bool finish = true;
      std::optional<std::chrono::milliseconds> trickle;
      {
        std::lock_guard lock(mutex_);
        requests_.emplace_back(line.begin(), line.end());
        answer = answer_;
        finish = finish_;
        trickle = trickle_;
      }
      co_await stream.send->write_all(core::bytes_of(answer));
      if (finish) co_await stream.send->finish();
      if (trickle) {
        runtime::SystemClock clock;
        const std::uint8_t byte = 'x';
        while (true) {
          co_await clock.sleep(*trickle);
          co_await stream.send->write_all(std::span(&byte, 1));
        }
      }
      co_await connection.closed();
    } catch (const NodeError&) {
      // The fetcher went away first.
    }
  }

  runtime::Runtime& runtime_;
  runtime::TaskTracker running_;  // the accept loop and every serve
  net::NodeKey key_;
  net::quic::QuicEndpoint endpoint_;
  std::mutex mutex_;  // guards answer_, finish_ and requests_
  std::string answer_;
  bool finish_ = true;
  std::optional<std::chrono::milliseconds> trickle_;
  std::vector<std::string> requests_;
};

// What a fetch handed back, with the body its sink was handed.
struct Fetched {
  std::vector<std::uint8_t> data;
  core::Digest leaf{};
  std::vector<core::Digest> proof;
};

class ShardFetchLoopback : public ::testing::Test {
 protected:
  std::shared_ptr<net::quic::PeerNet> start_endpoint(std::shared_ptr<net::ShardHandler> handler) {
    return runtime_.block_on(
        net::quic::start(std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(), std::move(handler)));
  }

  Fetched fetch(std::uint64_t max_len, std::optional<net::wire::ReadAuth> auth = std::nullopt) {
    test_support::CollectingSink body;
    auto shard = runtime_.block_on(fetcher->fetch_shard(provider.endpoint_text(), 7, 2, 5, max_len, std::move(auth), body));
    EXPECT_EQ(shard.length, body.bytes.size());
    return Fetched{std::move(body.bytes), shard.leaf, std::move(shard.proof)};
  }

  // An owner's endpoint that gives up on a provider that is gone within two seconds.
  std::shared_ptr<net::quic::PeerNet> start_quick_owner() {
    net::quic::PeerNetOptions options;
    options.quic.idle_timeout = std::chrono::seconds(2);
    return runtime_.block_on(
        net::quic::start(std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(), nullptr, options));
  }

  std::optional<NodeError> fetch_error(std::uint64_t max_len) {
    try {
      fetch(max_len);
    } catch (const NodeError& error) {
      return error;
    }
    return std::nullopt;
  }

  runtime::Runtime runtime_{4};
  ScriptedProvider provider{runtime_};
  std::shared_ptr<net::quic::PeerNet> owner = start_endpoint(nullptr);
  std::shared_ptr<const ShardFetcher> fetcher =
      make_shard_fetcher(owner, FetchOptions{std::chrono::milliseconds(400), nullptr});
};

std::string header(const std::string& fields) { return "{\"ok\":true," + fields + "}\n"; }

TEST_F(ShardFetchLoopback, TheDeclaredLengthBoundsTheBody) {
  const std::string leaf = "\"leaf\":\"" + kLeafHex + "\"";
  struct Case {
    const char* name;
    std::string answer;
    std::uint64_t max_len;
    std::size_t bytes;
  };
  const std::string body(300, 'x');
  const Case cases[] = {
      {"len equal to the shard size", header("\"len\":300," + leaf) + body, 300, 300},
      {"a body shorter than len", header("\"len\":300," + leaf) + body.substr(0, 120), 300, 120},
      {"a body longer than len", header("\"len\":100," + leaf) + body, 300, 100},
      {"no len: empty data", header(leaf) + body, 300, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider.script(c.answer);
    const auto shard = fetch(c.max_len);
    EXPECT_EQ(shard.data, std::vector<std::uint8_t>(c.bytes, 'x'));
    EXPECT_EQ(shard.leaf[0], 0xaa);
    EXPECT_EQ(shard.leaf[31], 0xaa);
    EXPECT_TRUE(shard.proof.empty());
  }
}

TEST_F(ShardFetchLoopback, RefusalsAndMalformedAnswers) {
  const std::string leaf = "\"leaf\":\"" + kLeafHex + "\"";
  struct Case {
    const char* name;
    std::string answer;
    std::string text;
  };
  const Case cases[] = {
      {"len one past the shard size", header("\"len\":301," + leaf) + std::string(301, 'x'),
       "The shard is longer than its on-chain fingerprint allows."},
      {"a length no shard has", header("\"len\":18446744073709551615," + leaf), "The shard is longer than its on-chain fingerprint allows."},
      {"a refusal with its text", "{\"ok\":false,\"err\":\"This data is not public: the owner's read permit is required.\"}\n",
       "This data is not public: the owner's read permit is required."},
      {"a refusal without text", "{\"ok\":false}\n", "GET_FAILED"},
      {"no leaf", header("\"len\":3") + "xyz", "Expected a 32-byte hex value."},
      {"a leaf that is not hex", header("\"len\":3,\"leaf\":\"0xzz\"") + "xyz", "Expected hex data."},
      {"a short proof node", header("\"len\":3," + leaf + ",\"proof\":[\"" + kLeafHex + "\",\"0xab\"]") + "xyz",
       "Expected a 32-byte hex value."},
      {"no line at all", "", "The request header is missing or too long."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider.script(c.answer);
    const auto error = fetch_error(300);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), NodeError::Kind::Network);
    EXPECT_EQ(error->text(), c.text);
  }
}

TEST_F(ShardFetchLoopback, LeafProofAndTheRequestLine) {
  provider.script(header("\"len\":2,\"leaf\":\"0x0x" + std::string(64, 'B') + "\",\"proof\":[\"" + kLeafHex + "\"]") + "ab");
  const auto shard = fetch(10);
  EXPECT_EQ(shard.leaf, core::Digest{[] {
              core::Digest d;
              d.fill(0xbb);
              return d;
            }()});
  ASSERT_EQ(shard.proof.size(), 1u);
  EXPECT_EQ(shard.proof[0][31], 0xaa);
  fetch(10, net::wire::ReadAuth{"0xowner", 12, "0xsig"});
  const auto lines = provider.requests();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"op\":\"get\",\"order\":7,\"slot\":2,\"check_leaf\":5}\n");
  EXPECT_EQ(lines[1],
            "{\"op\":\"get\",\"order\":7,\"slot\":2,\"check_leaf\":5,\"auth\":{\"owner\":\"0xowner\",\"expiry\":12,"
            "\"sig\":\"0xsig\"}}\n");
}

TEST_F(ShardFetchLoopback, AHostileProviderCostsWhatItSendsAndCannotStallTheFetch) {
  // A gigabyte declared and allowed, ten bytes sent: the sink is handed what came, not what was said.
  provider.script(header("\"len\":1073741824,\"leaf\":\"" + kLeafHex + "\"") + "0123456789");
  const auto shard = fetch(std::uint64_t{1} << 30);
  EXPECT_EQ(shard.data, std::vector<std::uint8_t>({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));

  // The header and part of the body, then nothing while the stream stays open.
  provider.script(header("\"len\":1000,\"leaf\":\"" + kLeafHex + "\"") + "0123", false);
  const auto started = std::chrono::steady_clock::now();
  const auto error = fetch_error(1000);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "The provider stopped sending the shard.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // No answer at all.
  provider.script("", false);
  const auto silent = fetch_error(1000);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->text(), "The provider stopped sending the shard.");
}

// A holder that sends a byte now and then, never quite stalling, is given up once a window passes
// below the floor, so the download can ask the next holder.
TEST_F(ShardFetchLoopback, AHolderBelowTheRateFloorIsGivenUp) {
  // A stall limit well past the trickle's gaps, so that a loaded machine's pause between two
  // bytes is not taken for a stall: the floor and the deadline are what end these fetches.
  constexpr auto kPatientStall = std::chrono::seconds(2);
  net::PaceLimits pace;
  pace.window = std::chrono::seconds(1);
  pace.floor = 4096;
  auto paced = make_shard_fetcher(owner, FetchOptions{kPatientStall, nullptr, pace});
  provider.trickle(header("\"len\":100000,\"leaf\":\"" + kLeafHex + "\"") + "0123", std::chrono::milliseconds(100));
  const auto started = std::chrono::steady_clock::now();
  std::optional<NodeError> error;
  test_support::CollectingSink body;
  try {
    runtime_.block_on(paced->fetch_shard(provider.endpoint_text(), 7, 2, 5, 100000, std::nullopt, body));
  } catch (const NodeError& failed) {
    error = failed;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "The provider is sending the shard too slowly.");
  EXPECT_LT(took, std::chrono::seconds(4)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();

  // Past the floor but not the average: given up at the deadline.
  pace.floor = 1;
  pace.base = std::chrono::seconds(1);
  pace.average = 1 << 20;
  auto deadline = make_shard_fetcher(owner, FetchOptions{kPatientStall, nullptr, pace});
  try {
    runtime_.block_on(deadline->fetch_shard(provider.endpoint_text(), 7, 2, 5, 100000, std::nullopt, body));
    ADD_FAILURE() << "a trickle of a hundred thousand bytes was waited for";
  } catch (const NodeError& failed) {
    EXPECT_EQ(failed.text(), "The provider took too long to send the shard.");
  }
}

// A provider whose program ends while owners are still fetching from it: every fetch ends, with
// the shard or an error, and whatever of the provider was still accepting or answering as it went
// finds it whole (the accept loop and the serves run on the shared runtime, beside its close).
TEST_F(ShardFetchLoopback, AProviderThatGoesWhileFetchesArriveEndsEveryFetch) {
  const std::string answer = header("\"len\":3,\"leaf\":\"" + kLeafHex + "\"") + "xyz";
  const auto quick_fetcher = make_shard_fetcher(start_quick_owner());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto going = std::make_unique<ScriptedProvider>(runtime_);
    going->script(answer);
    const std::string endpoint = going->endpoint_text();
    std::vector<std::future<FetchedShard>> fetches;
    std::vector<std::unique_ptr<test_support::CollectingSink>> bodies;
    for (int i = 0; i < 4; ++i) {
      bodies.push_back(std::make_unique<test_support::CollectingSink>());
      fetches.push_back(boost::asio::co_spawn(runtime_.executor(),
                                              quick_fetcher->fetch_shard(endpoint, 7, 2, 5, 300, std::nullopt, *bodies.back()),
                                              boost::asio::use_future));
    }
    const auto first_request = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (going->requests().empty() && std::chrono::steady_clock::now() < first_request) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    going.reset();
    for (std::size_t i = 0; i < fetches.size(); ++i) {
      auto& fetch = fetches[i];
      ASSERT_EQ(fetch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      try {
        EXPECT_EQ(fetch.get().length, 3u);
        EXPECT_EQ(bodies[i]->bytes, (std::vector<std::uint8_t>{'x', 'y', 'z'}));
      } catch (const NodeError& error) {
        EXPECT_EQ(error.kind(), NodeError::Kind::Network) << error.display();
      }
    }
  }
}

// Providers on their own endpoints serving a prepared order; an owner endpoint downloads it.
class DownloadLoopback : public ShardFetchLoopback {
 protected:
  std::string serve(const std::shared_ptr<net::ShardHandler>& server) {
    auto net = start_endpoint(server);
    providers_.push_back(net);
    return net::endpoint_addr_json(testing::loopback_addr(*net));
  }

  DownloadResult download(const std::filesystem::path& destination) {
    DownloadService service(mirror_service, make_shard_fetcher(quick_owner), nullptr, nullptr, nullptr);
    DownloadRequest request;
    request.destination = destination;
    request.order_id = 3;
    request.file_key = order.prepared.file_key;
    return runtime_.block_on(service.download_file(request));
  }

  testing::TempDir dir;
  std::vector<std::uint8_t> plaintext = testing::random_bytes(3 * (1 << 20) + 333, 11);
  test_support::PreparedOrder order = test_support::prepare_order(dir.path(), "big.bin", plaintext, 2);
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  std::shared_ptr<chain_sync::ChainSyncService> mirror_service =
      std::make_shared<chain_sync::ChainSyncService>(pool, std::make_shared<const runtime::SystemClock>(), 0);
  std::vector<std::shared_ptr<net::quic::PeerNet>> providers_;
  std::shared_ptr<net::quic::PeerNet> quick_owner = start_quick_owner();
};

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(DownloadLoopback, APreparedFileComesBackByteIdenticalAlsoWithTwoThirdsOfItsProvidersGone) {
  auto first = std::make_shared<test_support::ShardServer>();
  auto second = std::make_shared<test_support::ShardServer>();
  for (std::uint32_t slot = 0; slot < 6; ++slot) (slot % 2 ? second : first)->hold(3, slot, order.shards[slot]);
  const std::string first_endpoint = serve(first);
  const std::string second_endpoint = serve(second);
  std::vector<test_support::MirroredSlot> slots;
  for (std::uint32_t slot = 0; slot < 6; ++slot) {
    slots.push_back({"0x" + std::string(39, '0') + std::to_string(slot), slot % 2 ? second_endpoint : first_endpoint});
  }
  test_support::mirror_order(pool, 3, "0x" + std::string(40, 'c'), order, slots);
  const auto whole = download(dir / "out" / "big.bin");
  EXPECT_EQ(file_bytes(dir / "out" / "big.bin"), plaintext);
  EXPECT_EQ(whole.providers.size(), 2u);

  // Four providers gone: their endpoint closed. Slots 4 and 5 alone rebuild the file.
  auto gone = start_endpoint(std::make_shared<test_support::ShardServer>());
  const std::string gone_endpoint = net::endpoint_addr_json(testing::loopback_addr(*gone));
  gone->close();
  for (std::uint32_t slot = 0; slot < 4; ++slot) slots[slot].endpoint = gone_endpoint;
  test_support::mirror_order(pool, 3, "0x" + std::string(40, 'c'), order, slots);
  const auto rebuilt = download(dir / "again" / "big.bin");
  EXPECT_EQ(file_bytes(dir / "again" / "big.bin"), plaintext);
  EXPECT_TRUE(rebuilt.reconstructed);
  auto used = rebuilt.providers;
  std::sort(used.begin(), used.end());
  EXPECT_EQ(used, (std::vector<std::string>{slots[4].provider, slots[5].provider}));
  // Every fetch of a gone provider failed, or was still dialling when the two shards were in.
  for (const auto& fetch : rebuilt.fastest) {
    if (fetch.slot < 4) {
      EXPECT_TRUE(fetch.result == "error" || fetch.result == "cancelled") << fetch.slot;
    }
  }
}

// Serves a held order's shards and takes every speed receipt without ever answering it; counts
// the receipts it is holding.
class SilentOnReceipts final : public net::ShardHandler {
 public:
  explicit SilentOnReceipts(std::shared_ptr<test_support::ShardServer> shards) : shards_(std::move(shards)) {}

  runtime::Task<void> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, net::ByteReader& body) override {
    co_await shards_->put(order, slot, len, body);
  }
  runtime::Task<net::ShardReply> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                     const std::optional<net::wire::ReadAuth>& auth) override {
    co_return co_await shards_->get(order, slot, check_leaf, auth);
  }
  runtime::Task<net::SegmentReply> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                           std::uint32_t count, const std::optional<net::wire::ReadAuth>& auth) override {
    co_return co_await shards_->segment(order, slot, start, count, auth);
  }
  runtime::Task<void> receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                              const std::string&) override {
    taken.fetch_add(1);
    co_await release.cancelled();
    taken.fetch_sub(1);
  }

  std::atomic<int> taken{0};
  runtime::CancelToken release;  // ends the receipts it holds

 private:
  std::shared_ptr<test_support::ShardServer> shards_;
};

// The market's timing as the receipts read it: the current period is the fourth, so the check of
// period 3 (the mirrored slots' first) can carry a receipt.
class FourthPeriod final : public receipts::ReceiptsChain {
 public:
  runtime::Task<std::pair<std::uint64_t, std::uint64_t>> timing() const override {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    co_return std::pair(now - 4 * 300 - 10, std::uint64_t{300});
  }
  std::uint64_t chain_id() const override { return 412346; }
  chain::Address market_address() const override { return *chain::Address::parse("0x" + std::string(40, 'e')); }
};

TEST_F(DownloadLoopback, AHolderThatNeverAnswersItsSpeedReceiptDoesNotHoldTheDownload) {
  auto shards = std::make_shared<test_support::ShardServer>();
  for (std::uint32_t slot = 0; slot < 6; ++slot) shards->hold(3, slot, order.shards[slot]);
  auto silent = std::make_shared<SilentOnReceipts>(shards);
  const std::string endpoint = serve(silent);
  std::vector<test_support::MirroredSlot> slots;
  for (std::uint32_t slot = 0; slot < 6; ++slot) slots.push_back({"0x" + std::string(39, '0') + std::to_string(slot), endpoint});
  test_support::mirror_order(pool, 3, "0x" + std::string(40, 'c'), order, slots);

  auto clock = std::make_shared<const runtime::SystemClock>();
  auto wallet = std::make_shared<wallet::WalletState>(pool, dir.path(), clock);
  const auto secret = hex::decode("59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d");
  runtime_.block_on(wallet->set_signer(wallet::LocalSigner::from_secret(SecretBytes(std::span<const std::uint8_t>(*secret)))));
  // The receipts leave from an endpoint whose connections outlast the receipt's own limit.
  net::quic::PeerNetOptions patient;
  patient.quic.idle_timeout = std::chrono::seconds(120);
  auto receipt_net = runtime_.block_on(
      net::quic::start(std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(), nullptr, patient));
  auto receipts = std::make_shared<receipts::ReceiptService>(pool, wallet, std::make_shared<FourthPeriod>(),
                                                             receipts::make_receipt_sender(receipt_net), clock);
  DownloadService service(mirror_service, make_shard_fetcher(quick_owner), receipts, nullptr, nullptr);
  DownloadRequest request;
  request.destination = dir / "out" / "big.bin";
  request.order_id = 3;
  request.file_key = order.prepared.file_key;
  request.owner = "0x" + std::string(40, 'c');

  const auto began = std::chrono::steady_clock::now();
  auto done = boost::asio::co_spawn(runtime_.executor(), service.download_file(request), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the download waits for its receipts";
  const auto result = done.get();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(file_bytes(dir / "out" / "big.bin"), plaintext);
  EXPECT_LT(took, std::chrono::seconds(10));
  // The receipts went out after the file was written, and the holder sits on them.
  const auto fetched = std::count_if(result.fastest.begin(), result.fastest.end(),
                                     [](const auto& fetch) { return fetch.result == "ok"; });
  ASSERT_GT(fetched, 0);
  ASSERT_TRUE(testing::eventually([&] { return silent->taken.load() == fetched; })) << silent->taken.load();
  const auto taken = std::chrono::steady_clock::now();
  EXPECT_EQ(receipt_net->endpoint().connection_count(), static_cast<std::size_t>(fetched));
  // Each receipt's own limit, 30 s from its sending, lets its connection go. The receipts were sent
  // by the time the holder was seen to take them, which on a slow machine may be seconds after the
  // download began.
  const auto limit = taken + kReceiptTimeLimit + std::chrono::seconds(5);
  while (receipt_net->endpoint().connection_count() > 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(receipt_net->endpoint().connection_count(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - began, kReceiptTimeLimit - std::chrono::seconds(1));
  silent->release.cancel();
  EXPECT_TRUE(testing::eventually([&] { return silent->taken.load() == 0; }));
}

}  // namespace
}  // namespace vortan::features::download
