// Downloads over a real mirror database with scripted fetchers: which slots are asked first and
// which replace a failure, what the result records per provider, the candidates a mirror gives,
// the refusals before and after fetching, and where the file lands (never a part of it on
// failure). The shards are those of a real preparation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "features/chain_sync/repo.hpp"
#include "features/chain_sync/service.hpp"
#include "features/download/service.hpp"
#include "features/public_read/ports.hpp"
#include "store/db/db.hpp"
#include "support/collecting_sink.hpp"
#include "support/peer_exchanges.hpp"
#include "support/prepared_order.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/codec/stream/manifest.hpp"

namespace vortan::features::download {
namespace {

using runtime::block_on;

constexpr std::uint64_t kOrder = 7;
const std::string kOwner = "0x70997970c51812dc3a010c7d01b50e0d17dc79c8";

std::string provider_of_slot(std::size_t slot) {
  std::string text = "0x" + std::string(38, '0');
  text += static_cast<char>('0' + slot / 10);
  text += static_cast<char>('0' + slot % 10);
  return text;
}

// How a scripted provider answers: after `delay_ms`, the true shard, one with a flipped byte, one
// cut short by a leaf, or a failure. The answers come in the order of their delays, each the
// difference of the delays after the last one before it was given: a stall of a loaded machine
// longer than that difference then holds the later answers back with it, where answers due at once
// would end in either order (their checks run side by side on the blocking pool).
enum class Answer { Good, Flipped, Short, Fails };
struct Script {
  Answer answer = Answer::Good;
  int delay_ms = 0;
};

class ScriptedFetcher final : public ShardFetcher {
 public:
  ScriptedFetcher(std::vector<std::vector<std::uint8_t>> shards, std::map<std::uint32_t, Script> scripts)
      : shards_(std::move(shards)), scripts_(std::move(scripts)) {}

  runtime::Task<FetchedShard> fetch_shard(const std::string& endpoint, std::uint64_t, std::uint32_t slot,
                                          std::uint64_t check_leaf, std::uint64_t max_len,
                                          std::optional<net::wire::ReadAuth> auth, ShardSink& body) const override {
    {
      std::lock_guard lock(mutex);
      calls.push_back(slot);
      endpoints.push_back(endpoint);
      auths.push_back(auth);
      max_lens.push_back(max_len);
    }
    const Script script = scripts_.count(slot) ? scripts_.at(slot) : Script{};
    co_await runtime::SystemClock().sleep(std::chrono::milliseconds(script.delay_ms));
    co_await turn_of(slot, script.delay_ms);
    if (script.answer == Answer::Fails) {
      answered(slot);
      throw NodeError::network("connection refused");
    }
    auto bytes = shards_.at(slot);
    const auto proof = test_support::prove_leaf(bytes, check_leaf);
    if (script.answer == Answer::Flipped) bytes[bytes.size() / 2] ^= 1;
    if (script.answer == Answer::Short) bytes.resize(bytes.size() - 32);
    const std::uint64_t length = co_await test_support::deliver(body, bytes);
    answered(slot);
    co_return FetchedShard{length, proof.leaf, proof.proof};
  }

  runtime::Duration longest(std::uint64_t) const override { return std::chrono::minutes(1); }

  mutable std::mutex mutex;  // guards the call records and the answers' times
  mutable std::vector<std::uint32_t> calls;
  mutable std::vector<std::string> endpoints;
  mutable std::vector<std::optional<net::wire::ReadAuth>> auths;
  mutable std::vector<std::uint64_t> max_lens;

 private:
  // Waits until each scripted slot with a shorter delay has answered, then for the difference of
  // the delays after the last of them. A slot that is never asked holds the others back for a
  // while only: the calls then tell what went wrong.
  runtime::Task<void> turn_of(std::uint32_t slot, int delay_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::chrono::steady_clock::time_point> ready = std::chrono::steady_clock::time_point::min();
      {
        std::lock_guard lock(mutex);
        for (const auto& [other, script] : scripts_) {
          if (other == slot || script.delay_ms >= delay_ms) continue;
          const auto given = answered_at_.find(other);
          if (given == answered_at_.end()) {
            ready.reset();
            break;
          }
          *ready = std::max(*ready, given->second + std::chrono::milliseconds(delay_ms - script.delay_ms));
        }
      }
      if (ready && *ready <= std::chrono::steady_clock::now()) co_return;
      co_await runtime::SystemClock().sleep(std::chrono::milliseconds(1));
    }
  }
  void answered(std::uint32_t slot) const {
    std::lock_guard lock(mutex);
    answered_at_[slot] = std::chrono::steady_clock::now();
  }

  std::vector<std::vector<std::uint8_t>> shards_;
  std::map<std::uint32_t, Script> scripts_;
  mutable std::map<std::uint32_t, std::chrono::steady_clock::time_point> answered_at_;  // guarded by mutex
};

class FixedPermits final : public ReadPermits {
 public:
  runtime::Task<net::wire::ReadAuth> read_auth() const override { co_return net::wire::ReadAuth{kOwner, 99, "0xsig"}; }
};

class FixedFilesKey final : public public_read::FilesKey {
 public:
  runtime::Task<SecretBytes> unlocked_files_key() const override {
    co_return SecretBytes(std::span<const std::uint8_t>(test_support::kTestFilesKey));
  }
};

std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Downloads : public ::testing::Test {
 protected:
  // k = 3, nine matched slots, each with a provider of its own.
  void SetUp() override { mirror(std::vector<test_support::MirroredSlot>(9)); }

  void mirror(std::vector<test_support::MirroredSlot> slots) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].provider.empty()) slots[i].provider = provider_of_slot(i);
      if (slots[i].endpoint.empty()) slots[i].endpoint = "endpoint-" + std::to_string(i);
    }
    test_support::mirror_order(pool, kOrder, kOwner, order, slots);
  }

  std::shared_ptr<ScriptedFetcher> fetcher(std::map<std::uint32_t, Script> scripts) {
    return std::make_shared<ScriptedFetcher>(order.shards, std::move(scripts));
  }

  DownloadService service(std::shared_ptr<const ShardFetcher> with) {
    return DownloadService(mirror_service, std::move(with), nullptr, std::make_shared<FixedPermits>(),
                           std::make_shared<FixedFilesKey>());
  }

  DownloadRequest request(std::array<std::uint8_t, 32> key) const {
    DownloadRequest made;
    made.destination = dir / "out" / "photo.jpg";
    made.order_id = kOrder;
    made.file_key = key;
    return made;
  }

  std::optional<NodeError> failure(std::shared_ptr<const ShardFetcher> with, std::array<std::uint8_t, 32> key) {
    try {
      block_on(service(std::move(with)).download_file(request(key)));
    } catch (const NodeError& error) {
      return error;
    }
    return std::nullopt;
  }

  testing::TempDir dir;
  std::vector<std::uint8_t> plaintext = testing::random_bytes(200'000, 3);
  test_support::PreparedOrder order = test_support::prepare_order(dir.path(), "photo.jpg", plaintext, 3);
  db::Pool pool = block_on(db::open(dir / "node.db"));
  std::shared_ptr<chain_sync::ChainSyncService> mirror_service = std::make_shared<chain_sync::ChainSyncService>(
      pool, std::make_shared<const runtime::SystemClock>(), 0);
};

TEST_F(Downloads, SlotsAreAskedInWavesAndTheResultTellsEachFetch) {
  using R = ProviderFetchResult;
  struct Case {
    const char* name;
    std::map<std::uint32_t, Script> scripts;
    std::vector<std::uint32_t> first_calls;  // the first wave, in the order it starts
    std::vector<std::uint32_t> later_calls;
    std::vector<R> fastest;
    std::vector<std::uint32_t> failed;
    std::vector<std::uint32_t> used;  // slots of `providers`, in arrival order
    bool reconstructed;
  };
  const auto p = provider_of_slot;
  const Case cases[] = {
      {"a bad shard starts slot 4, which is still running when k are in",
       {{0, {Answer::Good, 30}}, {1, {Answer::Flipped, 180}}, {2, {Answer::Good, 360}}, {3, {Answer::Good, 540}},
        {4, {Answer::Good, 30'000}}},
       {0, 1, 2, 3},
       {4},
       {R{0, p(0), 0, "ok"}, R{1, p(1), 0, "bad_data"}, R{2, p(2), 0, "ok"}, R{3, p(3), 0, "ok"},
        R{4, p(4), std::nullopt, "cancelled"}},
       {1},
       {0, 2, 3},
       true},
      {"the data shards arrive first: no decoding, providers in arrival order",
       {{2, {Answer::Good, 30}}, {0, {Answer::Good, 180}}, {1, {Answer::Good, 360}}, {3, {Answer::Good, 30'000}}},
       {0, 1, 2, 3},
       {},
       {R{2, p(2), 0, "ok"}, R{0, p(0), 0, "ok"}, R{1, p(1), 0, "ok"}, R{3, p(3), std::nullopt, "cancelled"}},
       {},
       {2, 0, 1},
       false},
      {"a failed fetch and a short shard each start the next candidate",
       {{0, {Answer::Fails, 30}}, {1, {Answer::Short, 180}}, {2, {Answer::Good, 360}}, {3, {Answer::Good, 540}},
        {4, {Answer::Good, 720}}, {5, {Answer::Good, 30'000}}},
       {0, 1, 2, 3},
       {4, 5},
       {R{0, p(0), 0, "error"}, R{1, p(1), 0, "bad_data"}, R{2, p(2), 0, "ok"}, R{3, p(3), 0, "ok"},
        R{4, p(4), 0, "ok"}, R{5, p(5), std::nullopt, "cancelled"}},
       {0, 1},
       {2, 3, 4},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's file is the only one there: a download never replaces a file it finds.
    std::filesystem::remove_all(dir / "out");
    const auto scripted = fetcher(c.scripts);
    const auto result = block_on(service(scripted).download_file(request(order.prepared.file_key)));
    std::vector<std::uint32_t> expected_calls = c.first_calls;
    expected_calls.insert(expected_calls.end(), c.later_calls.begin(), c.later_calls.end());
    std::lock_guard lock(scripted->mutex);
    ASSERT_GE(scripted->calls.size(), c.first_calls.size());
    std::vector<std::uint32_t> first(scripted->calls.begin(), scripted->calls.begin() + 4);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, c.first_calls);
    EXPECT_EQ(std::vector<std::uint32_t>(scripted->calls.begin() + 4, scripted->calls.end()), c.later_calls);
    for (std::size_t i = 0; i < scripted->calls.size(); ++i) {
      EXPECT_EQ(scripted->endpoints[i], "endpoint-" + std::to_string(scripted->calls[i]));
      EXPECT_EQ(scripted->max_lens[i], order.prepared.layout.shard_bytes);
      EXPECT_FALSE(scripted->auths[i]);
    }
    ASSERT_EQ(result.fastest.size(), c.fastest.size());
    for (std::size_t i = 0; i < c.fastest.size(); ++i) {
      EXPECT_EQ(result.fastest[i].slot, c.fastest[i].slot) << i;
      EXPECT_EQ(result.fastest[i].provider, c.fastest[i].provider) << i;
      EXPECT_EQ(result.fastest[i].result, c.fastest[i].result) << i;
      EXPECT_EQ(result.fastest[i].ms.has_value(), c.fastest[i].ms.has_value()) << i;
    }
    std::vector<FailedFetch> failed;
    for (auto slot : c.failed) {
      // A failure names the reason its fetch ended with, as listed among the timings.
      const auto ended = std::find_if(c.fastest.begin(), c.fastest.end(), [&](const auto& f) {
        return f.slot == slot && (f.result == "bad_data" || f.result == "error");
      });
      failed.push_back({slot, p(slot), ended == c.fastest.end() ? "" : std::string(ended->result)});
    }
    EXPECT_EQ(result.failed, failed);
    std::vector<std::string> providers;
    for (auto slot : c.used) providers.push_back(p(slot));
    EXPECT_EQ(result.providers, providers);
    EXPECT_EQ(result.reconstructed, c.reconstructed);
    EXPECT_EQ(result.bytes, plaintext.size());
    EXPECT_EQ(result.order_id, kOrder);
    EXPECT_EQ(result.path, (dir / "out" / "photo.jpg").string());
    EXPECT_EQ(read_all(dir / "out" / "photo.jpg"), plaintext);
    EXPECT_EQ(folder_names(dir / "out"), std::vector<std::string>{"photo.jpg"});
  }
}

TEST_F(Downloads, RefusalsLeaveNothingInTheFolder) {
  auto wrong_key = order.prepared.file_key;
  wrong_key[5] ^= 1;
  std::map<std::uint32_t, Script> all_bad;
  for (std::uint32_t slot = 0; slot < 9; ++slot) all_bad[slot] = {slot % 2 ? Answer::Fails : Answer::Flipped, 1};

  const auto scripted_bad = fetcher(all_bad);
  const auto exhausted = failure(scripted_bad, order.prepared.file_key);
  ASSERT_TRUE(exhausted);
  EXPECT_EQ(exhausted->text(), "Could not get enough valid shards to rebuild the file.");
  EXPECT_EQ(exhausted->code(), ErrorCode::ProviderUnavailable);
  EXPECT_EQ(scripted_bad->calls.size(), 9u);

  const auto key_refused = failure(fetcher({}), wrong_key);
  ASSERT_TRUE(key_refused && key_refused->codec_error());
  EXPECT_EQ(key_refused->codec_error()->kind(), codec::Error::Kind::KeyCommitmentMismatch);
  EXPECT_TRUE(folder_names(dir / "out").empty());
}

TEST_F(Downloads, OnlyMatchedSlotsWithAnOfferAreCandidates) {
  // Slot 0 not matched, slot 1 without provider, slot 2 without offer: six candidates are left.
  block_on(pool.run([](db::Connection& connection) {
    connection.execute("UPDATE chain_slots SET status = 0 WHERE slot = 0");
    connection.execute("UPDATE chain_slots SET provider = NULL WHERE slot = 1");
    connection.execute("DELETE FROM chain_offers WHERE provider = ?", provider_of_slot(2));
  }));
  const auto scripted = fetcher({});
  const auto result = block_on(service(scripted).download_file(request(order.prepared.file_key)));
  EXPECT_TRUE(result.reconstructed);
  for (auto slot : scripted->calls) EXPECT_GE(slot, 3u);
  // The wave of k + 1 over the six. A fetch still starting when k shards are in hand is abandoned
  // before it reaches the fetcher, so the result, not the fetcher's calls, tells the wave.
  ASSERT_EQ(result.fastest.size(), 4u);
  for (const auto& fetch : result.fastest) EXPECT_GE(fetch.slot, 3u);

  // Three more slots gone: fewer candidates than k, and nothing is fetched.
  block_on(pool.run([](db::Connection& connection) { connection.execute("UPDATE chain_slots SET status = 2 WHERE slot >= 5"); }));
  const auto none = fetcher({});
  const auto refused = failure(none, order.prepared.file_key);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), "Not enough providers hold this file to rebuild it.");
  EXPECT_EQ(refused->code(), ErrorCode::ProviderUnavailable);
  EXPECT_TRUE(none->calls.empty());
}

TEST_F(Downloads, TheOwnersAndThePublicDownloadNameTheirFile) {
  const auto scripted = fetcher({});
  const auto own = block_on(service(scripted).download_own_file(kOrder, dir / "mine"));
  EXPECT_EQ(own.path, (dir / "mine" / "photo.jpg").string());
  EXPECT_EQ(read_all(dir / "mine" / "photo.jpg"), plaintext);
  for (const auto& auth : scripted->auths) EXPECT_EQ(auth, (net::wire::ReadAuth{kOwner, 99, "0xsig"}));

  // A public order: no permit, the name from the order id.
  const auto key_text = hex::encode_prefixed(order.prepared.file_key);
  try {
    block_on(service(fetcher({})).download_public(kOrder, dir / "public"));
    ADD_FAILURE() << "an order that is not public was downloaded";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.text(), "The owner has not made this file public.");
  }
  block_on(pool.run(chain_sync::set_order_file_key, key_text, kOrder));
  const auto bare = fetcher({});
  const auto shared = block_on(service(bare).download_public(kOrder, dir / "public"));
  EXPECT_EQ(shared.path, (dir / "public" / "vortan-7.bin").string());
  EXPECT_EQ(read_all(dir / "public" / "vortan-7.bin"), plaintext);
  for (const auto& auth : bare->auths) EXPECT_FALSE(auth);
}

TEST_F(Downloads, AManifestNameThatIsNoPlainNameSavesUnderTheOrderId) {
  auto manifest = codec::stream::open_manifest(test_support::kTestFilesKey, order.prepared.manifest);
  int folders = 0;
  for (const std::string name : {"../escape.txt", "a/b", "..", ".", "", "c\\d"}) {
    SCOPED_TRACE(name);
    manifest.name = name;
    const std::array<std::uint8_t, 12> nonce{1};
    const auto sealed = codec::stream::seal_manifest(test_support::kTestFilesKey, nonce, manifest);
    block_on(pool.run(chain_sync::set_order_manifest, sealed, kOrder));
    const auto folder = dir / ("named-" + std::to_string(++folders));
    const auto result = block_on(service(fetcher({})).download_own_file(kOrder, folder));
    EXPECT_EQ(result.path, (folder / "vortan-7.bin").string());
    EXPECT_EQ(folder_names(folder), std::vector<std::string>{"vortan-7.bin"});
    EXPECT_FALSE(std::filesystem::exists(dir / "escape.txt"));
  }
}

TEST(DownloadNames, DestinationAndStagingNames) {
  EXPECT_EQ(destination_name("photo.jpg", 7), "photo.jpg");
  EXPECT_EQ(destination_name("..x", 7), "..x");
  EXPECT_EQ(destination_name("..", 7), "vortan-7.bin");
  struct Case {
    std::string destination, stem;
  };
  for (const auto& c : {Case{"photo.jpg", "photo"}, Case{"notes", "notes"}, Case{"archive.tar.gz", "archive.tar"},
                        Case{".profile", ".profile"}}) {
    const auto path = staging_path(std::filesystem::path("/f") / c.destination, 42);
    const std::string name = path.filename().string();
    EXPECT_EQ(path.parent_path(), std::filesystem::path("/f"));
    ASSERT_EQ(name.size(), c.stem.size() + std::string(".42-").size() + 16 + std::string(".vortan-part").size()) << name;
    EXPECT_TRUE(name.starts_with(c.stem + ".42-")) << name;
    EXPECT_TRUE(name.ends_with(".vortan-part")) << name;
    EXPECT_NE(path, staging_path(std::filesystem::path("/f") / c.destination, 42));  // each download its own
  }
}

}  // namespace
}  // namespace vortan::features::download
