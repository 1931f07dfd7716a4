// The download commands through the node's command table, over a real database file and a real
// QUIC endpoint on 127.0.0.1: a prepared file served by a provider comes back as a job's one event
// or as download_wait's answer, into the chosen or the default folder; the owner's and the public
// path refuse what they must, a manifest name that would leave the folder is not followed, and a
// job's references are let go once it has reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "api/views/records.hpp"
#include "app/commands/dispatch.hpp"
#include "base/hex.hpp"
#include "base/logging.hpp"
#include "base/runtime/runtime.hpp"
#include "features/chain_sync/service.hpp"
#include "features/download/adapters/peer.hpp"
#include "features/download/adapters/wallet.hpp"
#include "features/download/download_folder.hpp"
#include "features/download/service.hpp"
#include "features/keys/service.hpp"
#include "features/public_read/adapters/chain.hpp"
#include "features/public_read/adapters/keys.hpp"
#include "features/public_read/service.hpp"
#include "features/retrieval_challenge/adapters/chain.hpp"
#include "features/retrieval_challenge/adapters/peer.hpp"
#include "features/retrieval_challenge/service.hpp"
#include "net/endpoint_addr.hpp"
#include "net/node_key.hpp"
#include "net/quic/peer_net.hpp"
#include "support/peer_exchanges.hpp"
#include "support/prepared_order.hpp"
#include "support/recording_sink.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "support/view_node.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/process.hpp"
#include "vortan/codec/stream/manifest.hpp"

namespace vortan::app::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kOrder = 42;
const std::string kPassword = "download commands";

// Every file below the folder, relative to it.
std::vector<std::string> files_under(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) names.push_back(std::filesystem::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A holder that takes every get and never answers it.
class NeverAnswers final : public net::ShardHandler {
 public:
  runtime::Task<void> put(std::uint64_t, std::uint32_t, std::uint64_t, net::ByteReader&) override { co_return; }
  runtime::Task<net::ShardReply> get(std::uint64_t, std::uint32_t, std::uint64_t,
                                     const std::optional<net::wire::ReadAuth>&) override {
    co_await runtime::SystemClock().sleep(std::chrono::hours(1));
    co_return net::ShardReply{};
  }
  runtime::Task<net::SegmentReply> segment(std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                                           const std::optional<net::wire::ReadAuth>&) override {
    co_return net::SegmentReply{};
  }
  runtime::Task<void> receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t, const std::string&) override {
    co_return;
  }
};

// The serving provider. Once told to hold back, it answers no get until it is asked for the slot
// named: the first candidate past the download's first wave, which the download asks for only once
// a fetch of that wave has ended (or gone quiet for kFetchHedge). The shards it serves then cannot
// come in ahead of a refusal in that wave, however the machine schedules the two providers.
class HeldUntilAskedFor final : public net::ShardHandler {
 public:
  explicit HeldUntilAskedFor(std::shared_ptr<test_support::ShardServer> inner) : inner_(std::move(inner)) {}

  void hold_until_asked_for(std::uint32_t slot) {
    std::lock_guard lock(mutex_);
    awaited_ = slot;
  }
  void release() {
    std::lock_guard lock(mutex_);
    awaited_.reset();
  }

  runtime::Task<void> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, net::ByteReader& body) override {
    return inner_->put(order, slot, len, body);
  }
  runtime::Task<net::ShardReply> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                     const std::optional<net::wire::ReadAuth>& auth) override {
    if (slot == awaited_slot()) release();
    while (awaited_slot()) co_await runtime::SystemClock().sleep(2ms);
    co_return co_await inner_->get(order, slot, check_leaf, auth);
  }
  runtime::Task<net::SegmentReply> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                           std::uint32_t count, const std::optional<net::wire::ReadAuth>& auth) override {
    return inner_->segment(order, slot, start, count, auth);
  }
  runtime::Task<void> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step, std::uint64_t points,
                              const std::string& signature) override {
    return inner_->receipt(owner, period, step, points, signature);
  }

 private:
  std::optional<std::uint32_t> awaited_slot() const {
    std::lock_guard lock(mutex_);
    return awaited_;
  }

  std::shared_ptr<test_support::ShardServer> inner_;
  mutable std::mutex mutex_;  // guards awaited_
  std::optional<std::uint32_t> awaited_;
};

class DownloadCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The jobs go into the node's task set, which runs on the test's runtime.
    *rt.block_on(node->tasks.lock()) = std::make_unique<runtime::TaskSet>(rt.executor());
    node->endpoint = endpoint;
    namespace f = features;
    const auto permits = f::download::make_read_permits(node->wallet);
    node->download = std::make_shared<f::download::DownloadService>(
        node->chain_sync, f::download::make_shard_fetcher(endpoint), nullptr, permits,
        f::public_read::make_files_key(node->keys));
    node->challenges = std::make_shared<f::retrieval_challenge::RetrievalChallengeService>(
        node->pool, node->chain_sync, f::retrieval_challenge::make_retrieval_chain(node->chain),
        f::retrieval_challenge::make_retrieval_peer(endpoint, node->clock), permits, node->clock);
    node->public_read = std::make_shared<f::public_read::PublicReadService>(
        node->chain_sync, f::public_read::make_public_read_chain(node->chain),
        f::public_read::make_files_key(node->keys), node->config.web_url);
    for (std::uint32_t slot = 0; slot < order.shards.size(); ++slot) server->hold(kOrder, slot, order.shards[slot]);
  }

  void TearDown() override {
    serving->release();
    join_jobs();
    endpoint->close();
    provider->close();
    silent->close();
  }

  // A wallet in the node: its read permit goes with the owner's requests, and its files key seals
  // the order's manifest from then on.
  void create_wallet() {
    owner = answer("create_wallet", {{"password", kPassword}, {"replace", false}}).at("address");
  }

  // The order in the mirror, slot i served by the provider unless listed as failing (then at the
  // failing endpoint, the refusing one when none is given), its manifest
  // sealed under the node's files key with the given name.
  void mirror(const std::string& name, const std::vector<std::uint32_t>& failing = {},
              const std::optional<std::string>& failing_at = std::nullopt) {
    std::vector<test_support::MirroredSlot> slots;
    for (std::uint32_t slot = 0; slot < order.shards.size(); ++slot) {
      const bool fails = std::find(failing.begin(), failing.end(), slot) != failing.end();
      const std::string& failing_endpoint = failing_at ? *failing_at : refusing_endpoint;
      slots.push_back({"0x" + std::string(39, '0') + std::to_string(slot), fails ? failing_endpoint : serving_endpoint});
    }
    test_support::mirror_order(node->pool, kOrder, owner, order, slots);
    // Without a wallet the node has no files key: the manifest stays sealed under the test's own.
    std::optional<SecretBytes> key;
    try {
      key = rt.block_on(node->keys->unlocked_root_key());
    } catch (const NodeError&) {
      return;
    }
    test_support::store_manifest(
        node->pool, kOrder, test_support::resealed_manifest(order, std::span<const std::uint8_t, 32>(key->data(), 32), name));
  }

  Outcome call(const std::string& name, const json& req) {
    return rt.block_on(handle(node, sink, name, req));
  }
  json answer(const std::string& name, const json& req) {
    auto outcome = call(name, req);
    if (const auto* error = std::get_if<api::error::ApiError>(&outcome)) {
      ADD_FAILURE() << name << ": " << error->code << " " << error->message;
      return json();
    }
    return std::get<json>(std::move(outcome));
  }
  api::error::ApiError refusal(const std::string& name, const json& req) {
    auto outcome = call(name, req);
    if (std::holds_alternative<json>(outcome)) {
      ADD_FAILURE() << name << " answered " << std::get<json>(outcome).dump();
      return {};
    }
    return std::get<api::error::ApiError>(outcome);
  }

  // The download events so far, once there are at least `count`.
  std::vector<json> events(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (true) {
      std::vector<json> payloads;
      for (const auto& [name, payload] : sink->events()) {
        EXPECT_EQ(name, "node://download-progress");
        payloads.push_back(payload);
      }
      if (payloads.size() >= count || std::chrono::steady_clock::now() > deadline) return payloads;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Waits until every job and every check it started has let its references go.
  void join_jobs() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sink.use_count() > 1 || node->download.use_count() > 1 || node->challenges.use_count() > 1) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "a download job never ended";
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  runtime::Runtime rt{4};
  testing::TempDir dir;
  std::shared_ptr<NodeState> node = test_support::open_view_node(dir / "data", test_support::unreachable_chain(),
                                                                 std::make_shared<runtime::SystemClock>());
  std::shared_ptr<test_support::RecordingSink> sink = std::make_shared<test_support::RecordingSink>();
  std::shared_ptr<net::quic::PeerNet> endpoint =
      rt.block_on(net::quic::start(std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(), nullptr));
  std::shared_ptr<test_support::ShardServer> server = std::make_shared<test_support::ShardServer>();
  std::shared_ptr<HeldUntilAskedFor> serving = std::make_shared<HeldUntilAskedFor>(server);
  std::shared_ptr<net::quic::PeerNet> provider =
      rt.block_on(net::quic::start(std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(), serving));
  std::shared_ptr<net::quic::PeerNet> refusing = rt.block_on(net::quic::start(
      std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(), std::make_shared<test_support::ShardServer>()));
  std::shared_ptr<net::quic::PeerNet> silent = rt.block_on(net::quic::start(
      std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(), std::make_shared<NeverAnswers>()));
  std::string serving_endpoint = net::endpoint_addr_json(testing::loopback_addr(*provider));
  std::string silent_endpoint = net::endpoint_addr_json(testing::loopback_addr(*silent));
  std::string refusing_endpoint = net::endpoint_addr_json(testing::loopback_addr(*refusing));
  std::vector<std::uint8_t> plaintext = testing::random_bytes(200'000, 5);
  test_support::PreparedOrder order = test_support::prepare_order(dir / "source", "notes.txt", plaintext, 2);
  std::string owner = "0x" + std::string(40, 'c');
};

TEST_F(DownloadCommands, DownloadFileAnswersAJobIdAndItsOneEventCarriesTheFile) {
  create_wallet();
  mirror("notes.txt");
  const auto counter = node->change_counter.load();
  const auto started = answer("download_file", {{"order_id", " 42 "}, {"dest_dir", (dir / "out").string()}});
  test_support::expect_command_keys(started, "download_file");
  EXPECT_EQ(started.at("order_id"), " 42 ") << "the request's text, unchanged";
  const std::string job_id = started.at("job_id");
  EXPECT_EQ(job_id.size(), 12U);
  EXPECT_EQ(job_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(node->change_counter.load(), counter + 1);

  const auto reported = events(1);
  ASSERT_EQ(reported.size(), 1U);
  const json& event = reported[0];
  test_support::expect_event_keys(event, "node://download-progress");
  EXPECT_EQ(event.at("job_id"), job_id);
  EXPECT_EQ(event.at("order_id"), "42");
  EXPECT_EQ(event.at("done"), true);
  EXPECT_FALSE(event.contains("error"));
  EXPECT_EQ(event.at("saved_to"), (dir / "out" / "notes.txt").string());
  EXPECT_EQ(event.at("shards_needed"), 2);
  EXPECT_EQ(event.at("shards_received"), 2);
  EXPECT_GE(event.at("providers").size(), 2U);
  EXPECT_EQ(testing::read_file(dir / "out" / "notes.txt"), plaintext);
  EXPECT_EQ(files_under(dir / "out"), std::vector<std::string>{"notes.txt"});
}

TEST_F(DownloadCommands, WithoutADestinationTheFileGoesToTheUsersDownloadFolderUnderAFreeName) {
  create_wallet();
  mirror("notes.txt");
  const auto first = answer("download_file", {{"order_id", "42"}});
  const auto second = answer("download_file", {{"order_id", "+042"}, {"dest_dir", nullptr}});
  EXPECT_NE(first.at("job_id"), second.at("job_id")) << "every call draws a new job id";
  const auto reported = events(2);
  ASSERT_EQ(reported.size(), 2U);
  // The test node's HOME is "home" in its data folder, with no XDG settings of its own.
  const auto downloads = dir / "data" / "home" / "Downloads";
  std::set<std::string> saved;
  for (const auto& event : reported) saved.insert(event.at("saved_to").get<std::string>());
  EXPECT_EQ(saved, (std::set<std::string>{(downloads / "notes.txt").string(), (downloads / "notes (1).txt").string()}))
      << "two downloads of one file at once: neither replaces the other";
  EXPECT_EQ(testing::read_file(downloads / "notes.txt"), plaintext);
  EXPECT_EQ(testing::read_file(downloads / "notes (1).txt"), plaintext);
}

TEST_F(DownloadCommands, AnUploadedFolderComesBackAsAFolderAndAnyOtherArchiveAsItsFile) {
  create_wallet();
  // A folder as its upload packs it: a file at the top, one in a subfolder, an empty subfolder
  // and a name longer than a tar header holds.
  const auto holiday = dir / "picked" / "holiday";
  std::filesystem::create_directories(holiday / "photos" / "empty");
  const std::string long_name = std::string(120, 'x') + ".txt";
  const std::vector<std::uint8_t> notes = testing::random_bytes(3000, 8);
  const std::vector<std::uint8_t> beach = testing::random_bytes(70'000, 9);
  testing::write_file(holiday / "notes.txt", notes);
  testing::write_file(holiday / "photos" / "beach.raw", beach);
  testing::write_file(holiday / "photos" / long_name, notes);
  const auto folder_order = test_support::prepare_source_order(holiday, dir / "folder-staging", 2);
  // A real archive the user made of a folder and picked as a file: it comes back as that file.
  std::filesystem::create_directories(dir / "picked" / "x");
  testing::write_file(dir / "picked" / "x" / "inside.txt", notes);
  const auto archived = testing::run_program({"tar", "cf", (dir / "picked" / "x.tar").string(), "-C",
                                              (dir / "picked").string(), "x"});
  ASSERT_EQ(archived.exit_code, 0);
  const auto tar_order = test_support::prepare_source_order(dir / "picked" / "x.tar", dir / "tar-staging", 2);
  const auto key = rt.block_on(node->keys->unlocked_root_key());
  const std::span<const std::uint8_t, 32> files_key(key.data(), 32);
  // A folder's order as an upload sealed it before manifests said what they hold: the ".tar" of
  // its name still makes it a folder.
  auto unmarked = codec::stream::open_manifest(test_support::kTestFilesKey, folder_order.prepared.manifest);
  unmarked.name = "holiday.tar";
  unmarked.folder.reset();
  const std::array<std::uint8_t, 12> nonce{4};
  const auto unmarked_manifest = codec::stream::seal_manifest(files_key, nonce, unmarked);
  struct Case {
    std::uint64_t order_id;
    const test_support::PreparedOrder& order;
    std::vector<std::uint8_t> manifest;
    std::string folder = "out";
  };
  // The folder's order, one whose manifest names a ".tar" that is no archive of a folder, the
  // user's own archive, and the folder from before the mark.
  const Case cases[] = {{43, folder_order, test_support::resealed_manifest(folder_order, files_key, "holiday.tar")},
                        {44, order, test_support::resealed_manifest(order, files_key, "plain.tar")},
                        {45, tar_order, test_support::resealed_manifest(tar_order, files_key, "x.tar")},
                        {46, folder_order, unmarked_manifest, "old"}};
  for (const auto& c : cases) {
    std::vector<test_support::MirroredSlot> slots;
    for (std::uint32_t slot = 0; slot < c.order.shards.size(); ++slot) {
      server->hold(c.order_id, slot, c.order.shards[slot]);
      slots.push_back({"0x" + std::string(39, '0') + std::to_string(slot), serving_endpoint});
    }
    test_support::mirror_order(node->pool, c.order_id, owner, c.order, slots);
    test_support::store_manifest(node->pool, c.order_id, c.manifest);
  }
  // What the user has there already stays as it is.
  std::filesystem::create_directories(dir / "out" / "holiday");
  testing::write_file(dir / "out" / "holiday" / "mine.txt", plaintext);

  for (const auto& c : cases) {
    answer("download_file", {{"order_id", std::to_string(c.order_id)}, {"dest_dir", (dir / c.folder).string()}});
  }
  std::map<std::string, std::string> saved;
  for (const auto& event : events(std::size(cases))) {
    ASSERT_FALSE(event.contains("error")) << event.dump();
    saved[event.at("order_id").get<std::string>()] = event.at("saved_to").get<std::string>();
  }
  EXPECT_EQ(saved["43"], (dir / "out" / "holiday (1)").string());
  EXPECT_EQ(saved["44"], (dir / "out" / "plain.tar").string());
  EXPECT_EQ(saved["45"], (dir / "out" / "x.tar").string());
  EXPECT_EQ(saved["46"], (dir / "old" / "holiday").string());
  EXPECT_EQ(testing::read_file(dir / "out" / "x.tar"), testing::read_file(dir / "picked" / "x.tar"));
  EXPECT_EQ(files_under(dir / "old"), (std::vector<std::string>{"holiday/notes.txt", "holiday/photos/beach.raw",
                                                                 "holiday/photos/" + long_name}));
  const auto unpacked = dir / "out" / "holiday (1)";
  EXPECT_EQ(files_under(unpacked), (std::vector<std::string>{"notes.txt", "photos/beach.raw", "photos/" + long_name}));
  EXPECT_TRUE(std::filesystem::is_directory(unpacked / "photos" / "empty"));
  EXPECT_EQ(testing::read_file(unpacked / "notes.txt"), notes);
  EXPECT_EQ(testing::read_file(unpacked / "photos" / "beach.raw"), beach);
  EXPECT_EQ(testing::read_file(unpacked / "photos" / long_name), notes);
  EXPECT_EQ(testing::read_file(dir / "out" / "plain.tar"), plaintext);
  EXPECT_EQ(files_under(dir / "out"),
            (std::vector<std::string>{"holiday (1)/notes.txt", "holiday (1)/photos/beach.raw",
                                      "holiday (1)/photos/" + long_name, "holiday/mine.txt", "plain.tar",
                                      "x.tar"}))
      << "no archive, part or staging folder is left";
}

TEST_F(DownloadCommands, AnyNameTheUploadTookComesBackUnderItAndBesideItself) {
  create_wallet();
  std::string characters;
  for (int i = 0; i < 81; ++i) characters += "\xe6\x96\x87";  // 文, three bytes each
  // Legal names of 230, 247 and 255 bytes.
  const std::string names[] = {std::string(226, 'a') + ".bin", characters + ".pdf", std::string(251, 'b') + ".bin"};
  std::size_t reported = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    mirror(name);
    const auto folder = dir / ("out-" + std::to_string(name.size()));
    answer("download_file", {{"order_id", "42"}, {"dest_dir", folder.string()}});
    answer("download_file", {{"order_id", "42"}, {"dest_dir", folder.string()}});
    reported += 2;
    const auto all = events(reported);
    ASSERT_EQ(all.size(), reported);
    std::set<std::string> saved;
    for (std::size_t i = reported - 2; i < reported; ++i) {
      ASSERT_FALSE(all[i].contains("error")) << all[i].dump();
      saved.insert(all[i].at("saved_to").get<std::string>());
    }
    const std::string second = features::download::numbered_name(name, 1);
    EXPECT_LE(second.size(), 255U);
    EXPECT_EQ(saved, (std::set<std::string>{(folder / name).string(), (folder / second).string()}));
    std::vector<std::string> both{name, second};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(files_under(folder), both);
    EXPECT_EQ(testing::read_file(folder / name), plaintext);
    EXPECT_EQ(testing::read_file(folder / second), plaintext);
  }
}

TEST_F(DownloadCommands, OnlyTheOrderIdIsCheckedBeforeTheAnswerLaterFailuresAreTheJobsEvent) {
  const auto counter = node->change_counter.load();
  for (const char* id : {"-1", "", "+", "-", "42abc", "4 2", "18446744073709551616"}) {
    SCOPED_TRACE(id);
    const auto error = refusal("download_file", {{"order_id", id}});
    EXPECT_EQ(error.code, "INVALID_INPUT");
    EXPECT_EQ(error.message, "Invalid order_id.");
  }
  EXPECT_EQ(node->change_counter.load(), counter);

  // No wallet and no files key: the job still starts, and its event tells why it failed.
  mirror("notes.txt");
  const auto locked = answer("download_file", {{"order_id", "42"}});
  const auto missing = answer("download_file", {{"order_id", "7"}});
  const auto reported = events(2);
  ASSERT_EQ(reported.size(), 2U) << "the refused ids started no job";
  std::map<std::string, json> by_job;
  for (const auto& event : reported) {
    test_support::expect_event_keys(event, "node://download-progress");
    by_job[event.at("job_id")] = event;
  }
  const json& not_found = by_job[missing.at("job_id")];
  EXPECT_EQ(not_found.at("error"), "Order not found.");
  EXPECT_EQ(not_found.at("order_id"), "7");
  EXPECT_EQ(not_found.at("saved_to"), nullptr);
  EXPECT_EQ(not_found.at("providers"), json::array());
  EXPECT_EQ(not_found.at("shards_needed"), 0);
  EXPECT_EQ(not_found.at("shards_received"), 0);
  EXPECT_EQ(by_job[locked.at("job_id")].at("error"), "The encryption key is locked. Enter your password to unlock it.");
}

// A job still waiting on its holders is the node's: the shutdown's token ends it where it waits,
// with no event, and once the node's task set is drained nothing of the job is left.
TEST_F(DownloadCommands, AJobStillWaitingOnItsHoldersEndsWithTheNode) {
  create_wallet();
  mirror("notes.txt", {0, 1, 2, 3, 4, 5}, silent_endpoint);
  answer("download_file", {{"order_id", "42"}});
  std::this_thread::sleep_for(500ms);
  const auto began = std::chrono::steady_clock::now();
  node->cancel.cancel();
  {
    auto tasks = rt.block_on(node->tasks.lock());
    while (rt.block_on((*tasks)->join_next())) {
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(sink.use_count(), 1) << "the job outlived the node";
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(DownloadCommands, DownloadWaitAnswersTheResultAndAFailedProviderIsListed) {
  create_wallet();
  mirror("notes.txt", {0});
  // k = 2: the first wave is slots 0 to 2, and slot 3 is asked for once slot 0 has been refused.
  serving->hold_until_asked_for(3);
  const auto result = answer("download_wait", {{"order_id", "42"}, {"dest_dir", (dir / "wait").string()}});
  EXPECT_EQ(result.size(), 8U) << result.dump();
  for (const char* key : {"bytes", "failed", "fastest", "order_id", "path", "reconstructed", "timings", "total_ms"}) {
    EXPECT_TRUE(result.contains(key)) << key;
  }
  EXPECT_EQ(result.at("order_id"), kOrder);
  EXPECT_EQ(result.at("path"), (dir / "wait" / "notes.txt").string());
  EXPECT_EQ(result.at("bytes"), plaintext.size());
  // The refusing provider's slot with the reason its fetch ended with; the provider is in `timings`.
  EXPECT_EQ(result.at("failed"), json::array({json::array({0, "error"})}));
  EXPECT_EQ(result.at("fastest").size(), 2U);
  EXPECT_EQ(testing::read_file(dir / "wait" / "notes.txt"), plaintext);
  EXPECT_TRUE(sink->events().empty()) << "download_wait reports no progress";

  // The job of download_file follows the same failure with a retrieval check of its own, which
  // ends by itself (here at the unreachable chain) with one information line.
  logging::Capture logs;
  serving->hold_until_asked_for(3);
  answer("download_file", {{"order_id", "42"}, {"dest_dir", (dir / "job").string()}});
  ASSERT_EQ(events(1).size(), 1U);
  join_jobs();
  EXPECT_EQ(testing::read_file(dir / "job" / "notes.txt"), plaintext);
  const auto unopened = logs.find("không mở được thách thức truy xuất");
  ASSERT_EQ(unopened.size(), 1U);
  EXPECT_EQ(unopened[0].level, logging::Level::Info);
  EXPECT_EQ(unopened[0].target, "vortan_node::api::commands");
  EXPECT_TRUE(unopened[0].field("error"));
}

// Holders that send no shard at all: the job's event says that none came, not that the shards
// that came were too few or not valid, beside a "timeout" for every holder asked.
TEST_F(DownloadCommands, AJobNoHolderSentAShardToSaysSo) {
  create_wallet();
  std::shared_ptr<net::quic::PeerNet> stopped = rt.block_on(net::quic::start(
      std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(), std::make_shared<test_support::ShardServer>()));
  const std::string stopped_endpoint = net::endpoint_addr_json(testing::loopback_addr(*stopped));
  stopped->close();
  stopped.reset();
  const struct {
    const char* name;
    std::string endpoint;
  } cases[] = {{"stopped", stopped_endpoint}, {"holding nothing", refusing_endpoint}};
  std::size_t reported = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mirror("notes.txt", {0, 1, 2, 3, 4, 5}, c.endpoint);
    answer("download_file", {{"order_id", "42"}, {"dest_dir", (dir / c.name).string()}});
    const auto all = events(++reported);
    ASSERT_EQ(all.size(), reported);
    const json& event = all.back();
    EXPECT_EQ(event.at("error"), "No provider sent a shard of this file, so it could not be rebuilt.");
    EXPECT_EQ(event.at("saved_to"), nullptr);
    ASSERT_FALSE(event.at("providers").empty());
    for (const auto& row : event.at("providers")) EXPECT_EQ(row.at("state"), "timeout") << row.dump();
  }
}

TEST_F(DownloadCommands, APathThatIsNoUtf8IsAnsweredWithItsBadBytesReplaced) {
  create_wallet();
  mirror("notes.txt");
  // A folder named in Latin-1 (the default folder under a data directory given that way): the
  // file goes there, and the result, which the strict writer has to take, shows U+FFFD instead.
  const auto folder = dir / "caf\xe9";
  const auto result = rt.block_on(node->download->download_own_file(42, folder));
  EXPECT_EQ(result.path, (dir / "caf\xef\xbf\xbd" / "notes.txt").string());
  EXPECT_NO_THROW(static_cast<void>(api::views::download_result_json(result).dump()));
  EXPECT_EQ(testing::read_file(folder / "notes.txt"), plaintext);
}

TEST_F(DownloadCommands, AManifestNameNeverLeadsOutOfTheChosenFolder) {
  create_wallet();
  const auto folder = dir / "chosen" / "inner";
  for (const std::string name : {"../escape.txt", "../../escape.txt", "/tmp/absolute.txt", "a/../../b.txt", "..", ".",
                                 "", "sub/notes.txt", "back\\slash.txt"}) {
    SCOPED_TRACE(name);
    mirror(name);
    const auto result = answer("download_wait", {{"order_id", "42"}, {"dest_dir", folder.string()}});
    EXPECT_EQ(result.at("path"), (folder / "vortan-42.bin").string());
    EXPECT_EQ(files_under(dir / "chosen"), std::vector<std::string>{"inner/vortan-42.bin"});
    std::filesystem::remove(folder / "vortan-42.bin");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.txt"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/absolute.txt"));
}

TEST_F(DownloadCommands, ThePublicPathNeedsOnlyThePublishedKey) {
  // No wallet, no files key: the owner's path is refused, the public one waits for the key.
  mirror("notes.txt");
  const json own{{"order_id", "42"}, {"dest_dir", (dir / "public").string()}};
  EXPECT_EQ(refusal("download_wait", own),
            (api::error::ApiError{"WALLET_LOCKED", "The encryption key is locked. Enter your password to unlock it."}));
  json public_req = own;
  public_req["public"] = true;
  EXPECT_EQ(refusal("download_wait", public_req),
            (api::error::ApiError{"WALLET_LOCKED", "The owner has not made this file public."}));
  EXPECT_EQ(refusal("download_wait", {{"order_id", "9"}, {"dest_dir", "x"}, {"public", true}}),
            (api::error::ApiError{"NOT_FOUND", "Order not found."}));

  test_support::execute_sql(node->pool, "UPDATE chain_orders SET file_key = '" +
                                            hex::encode_prefixed(order.prepared.file_key) + "' WHERE order_id = 42");
  EXPECT_EQ(server->gets(), 0) << "no shard is asked for before the key is had";
  const auto result = answer("download_wait", public_req);
  EXPECT_EQ(result.at("path"), (dir / "public" / "vortan-42.bin").string());
  EXPECT_EQ(testing::read_file(dir / "public" / "vortan-42.bin"), plaintext);

  // A wallet whose files key did not seal this manifest (another owner's order): the owner's path
  // has no owner check of its own, the manifest simply does not open.
  create_wallet();
  const int gets = server->gets();
  EXPECT_EQ(refusal("download_wait", own),
            (api::error::ApiError{"WALLET_LOCKED", "This encryption key cannot open the file's manifest."}));
  EXPECT_EQ(server->gets(), gets);
}

TEST_F(DownloadCommands, ArgumentRecords) {
  struct Case {
    const char* command;
    json req;
    const char* message;
  };
  const Case cases[] = {
      {"download_file", nullptr, "Invalid request: invalid type: null, expected struct R."},
      {"download_file", json::object(), "Invalid request: missing field `order_id`."},
      {"download_file", {{"order_id", 42}}, "Invalid request: invalid type: integer `42`, expected a string."},
      {"download_file", {{"order_id", "42"}, {"dest_dir", 5}}, "Invalid request: invalid type: integer `5`, expected a string."},
      {"download_file", json::array({"42", nullptr, true}), "Invalid request: invalid length 3, expected fewer elements in array."},
      {"download_wait", {{"order_id", "42"}}, "Invalid request: missing field `dest_dir`."},
      {"download_wait", {{"order_id", "42"}, {"dest_dir", "d"}, {"public", nullptr}},
       "Invalid request: invalid type: null, expected a boolean."},
      {"download_wait", json::array({"42"}), "Invalid request: invalid length 1, expected struct R with 3 elements."},
      {"mark_public", nullptr, "Invalid request: invalid type: null, expected struct OrderIdReq."},
      {"mark_public", {{"Order_id", "42"}}, "Invalid request: missing field `order_id`."},
      {"mark_public", {{"order_id", "x"}}, "Invalid order_id."},
  };
  const auto counter = node->change_counter.load();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.req.dump());
    const auto error = refusal(c.command, c.req);
    EXPECT_EQ(error.code, "INVALID_INPUT");
    EXPECT_EQ(error.message, c.message);
  }
  EXPECT_EQ(node->change_counter.load(), counter);
  EXPECT_TRUE(sink->events().empty());
}

}  // namespace
}  // namespace vortan::app::commands
