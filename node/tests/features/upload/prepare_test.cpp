// Upload preparation with real files in a temporary folder: any k of the n shard files decode and
// decrypt to the source, every root is the tree of its shard file, the manifest opens with the
// owner's key and says the same; the empty file's 68-byte stream in 128-byte shards; progress that
// only rises, stays at most 99 during the work and reads 100 after it; a source changed while it
// is read; cancellation in the encode step; the step-timing event; a folder holding links, rebuilt
// and unpacked, gives back what its links name.
#include "features/upload/service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <functional>
#include <numeric>
#include <random>
#include <thread>

#include "base/hex.hpp"
#include "base/logging.hpp"
#include "features/upload/pipeline.hpp"
#include "support/error_of.hpp"
#include "support/program.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/codec/stream/encrypted_stream.hpp"
#include "vortan/codec/stream/manifest.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace vortan::features::upload {
namespace {

namespace fs = std::filesystem;
namespace stream = codec::stream;

// Thirty-two different bytes, 0xa0 to 0xbf. The manifest is opened with this key; the file's own
// key is another one and comes with the prepared result.
const std::array<std::uint8_t, 32> kManifestKey = [] {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  return key;
}();

// The standard fixes the output of mt19937_64, so a seed gives the same bytes on each run and a
// failure can be repeated. Each byte is the low end of one 64-bit number.
std::vector<std::uint8_t> pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

std::vector<std::uint8_t> contents_of(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A job with its cancel flag at hand, as the upload worker holds it.
struct TestJob {
  // Declared before job, whose initializer copies the pointer: both then point to one flag, and
  // setting it through cancel is seen by the preparation that holds the job.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  PrepareJob job{cancel, std::make_shared<runtime::WatchSender<std::uint8_t>>(0)};
};

PrepareJob fresh_job() { return TestJob().job; }

// The payload that the shard files at `indices` rebuild and decrypt to.
std::vector<std::uint8_t> rebuilt(const PreparedFile& prepared, const std::vector<std::uint32_t>& indices) {
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<stream::IndexedShard> shards;
  for (const auto index : indices) bytes.push_back(contents_of(prepared.shards.at(index).path));
  for (std::size_t i = 0; i < indices.size(); ++i) shards.push_back({indices[i], bytes[i]});
  const auto encrypted = stream::decode_shards(prepared.layout, shards);
  return stream::decrypt_stream(prepared.file_key, encrypted);
}

std::vector<std::string> staging_names(const fs::path& staging) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(staging)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the names are sorted as text, where "10.shard" stands
  // before "2.shard"; the expected list must be sorted the same way.
  std::sort(names.begin(), names.end());
  return names;
}

struct RoundTripCase {
  const char* name;
  std::size_t size;
  std::uint32_t k;
};

class PrepareRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PrepareRoundTrip, AnyKShardsRebuildTheFileAndEveryRootIsItsShardsTree) {
  const auto& row = GetParam();
  testing::TempDir dir;
  const fs::path source = dir / "photo.raw";
  const auto original = pseudo_random_bytes(row.size, row.size + row.k);
  testing::write_file(source, original);
  const fs::path staging = dir / "staging" / "pending-7";

  const auto prepared = service::prepare_file(source, staging, fresh_job(), kManifestKey, 1'700'000'123, row.k);

  const std::uint32_t k = row.k;
  const std::uint32_t n = 3 * k;
  EXPECT_EQ(prepared.name, "photo.raw");
  EXPECT_EQ(prepared.plaintext_len, row.size);
  EXPECT_EQ(prepared.layout, stream::Layout::make(stream::encrypted_len(row.size), k));
  EXPECT_EQ(prepared.staging_dir, staging);
  ASSERT_EQ(prepared.shards.size(), n);

  std::vector<std::string> expected_names;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto& shard = prepared.shards[i];
    EXPECT_EQ(shard.index, i);
    EXPECT_EQ(shard.path, staging / (std::to_string(i) + ".shard"));
    const auto bytes = contents_of(shard.path);
    ASSERT_EQ(bytes.size(), prepared.layout.shard_bytes) << "shard " << i;
    // The tree is built again from the bytes on disk, so a root computed over anything but the
    // written shard file would not match.
    const auto tree = core::merkle::MerkleTree::build(bytes);
    EXPECT_EQ(shard.root, tree.root()) << "shard " << i;
    EXPECT_EQ(shard.leaf_count, tree.leaves()) << "shard " << i;
    expected_names.push_back(std::to_string(i) + ".shard");
  }
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(staging_names(staging), expected_names) << "only the shard files stay";

  // data takes shards 0 to k - 1, recovery the last k of the 3k, and mixed swaps each odd index i
  // for k + i. With k = 3 they are 0 1 2, then 6 7 8, then 0 4 2.
  std::vector<std::uint32_t> data(k), recovery(k), mixed;
  std::iota(data.begin(), data.end(), 0U);
  std::iota(recovery.begin(), recovery.end(), 2 * k);
  for (std::uint32_t i = 0; i < k; ++i) mixed.push_back(i % 2 == 0 ? i : k + i);
  for (const auto& indices : {data, recovery, mixed}) EXPECT_EQ(rebuilt(prepared, indices), original);

  const auto manifest = stream::open_manifest(kManifestKey, prepared.manifest);
  EXPECT_EQ(manifest.version, 1);
  EXPECT_EQ(manifest.name, "photo.raw");
  EXPECT_EQ(manifest.plaintext_len, row.size);
  EXPECT_EQ(manifest.layout, prepared.layout);
  // The owner needs nothing but the manifest key: the file key lies inside the manifest as
  // prefixed hex.
  EXPECT_EQ(manifest.file_key, hex::encode_prefixed(prepared.file_key));
  EXPECT_EQ(manifest.created_at, 1'700'000'123U);
  ASSERT_EQ(manifest.roots.size(), n);
  for (std::uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(manifest.roots[i], hex::encode_prefixed(prepared.shards[i].root));
    EXPECT_EQ(manifest.leaf_counts[i], prepared.shards[i].leaf_count);
  }
}

// The sizes pick the edges: no data, one byte, little data over many shards, and enough for
// several stripes. 3 MiB over 2 data shards is about 1.5 MiB each, more than one stripe of 1 MiB;
// 23 MiB over 22 is just over 1 MiB each, more than one stripe of 1015808 bytes.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PrepareRoundTrip,
    ::testing::Values(RoundTripCase{"EmptyK1", 0, 1}, RoundTripCase{"OneByteK3", 1, 3},
                      RoundTripCase{"DataShardsPastTheEndK8", 100, 8},
                      RoundTripCase{"SeveralChunksAndStripesK2", (3 << 20) + 123, 2},
                      // 66 shards: stripes shorter than 1 MiB, several of them.
                      RoundTripCase{"ShortStripesK22", (23 << 20) + 5, 22}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// What a folder holds as its links lead: every folder and file below it by its path, a file with
// its bytes and a folder with none.
std::map<std::string, std::optional<std::vector<std::uint8_t>>> followed_tree(const fs::path& root) {
  std::map<std::string, std::optional<std::vector<std::uint8_t>>> tree;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    // The path is cut lexically: fs::relative would resolve the links and name the targets' places
    // instead of the path walked.
    const std::string rel = it->path().lexically_relative(root).string();
    // is_directory and the read both follow links, so a link to a file looks like a plain file. No
    // value marks a folder, which keeps it apart from an empty file, whose vector is there but
    // empty.
    tree[rel] = fs::is_directory(it->path()) ? std::nullopt : std::optional(contents_of(it->path()));
  }
  return tree;
}

TEST(UploadPreparation, AFolderHoldingLinksComesBackWithWhatTheyName) {
  testing::TempDir dir;
  const fs::path root = dir / "trip";
  fs::create_directories(root / "photos");
  fs::create_directories(dir / "shared" / "deep");
  testing::write_file(root / "photos" / "one.raw", pseudo_random_bytes(70'000, 1));
  testing::write_file(dir / "shared" / "deep" / "two.raw", pseudo_random_bytes(3'000, 2));
  testing::write_file(dir / "notes.txt", pseudo_random_bytes(10, 3));
  fs::create_symlink(dir / "notes.txt", root / "notes.txt");
  fs::create_symlink("photos/one.raw", root / "cover.raw");
  fs::create_directory_symlink(dir / "shared", root / "shared");

  const auto prepared = service::prepare_file(root, dir / "staging", fresh_job(), kManifestKey, 9, 2);
  EXPECT_EQ(prepared.name, "trip.tar");
  // k = 2 makes six shards; 1 lies among the first two and 4 is a recovery shard, so the archive
  // cannot come from joining data shards alone.
  testing::write_file(dir / "rebuilt.tar", rebuilt(prepared, {1, 4}));
  fs::create_directory(dir / "out");
  const auto unpacked = test_support::run_program({"tar", "-xf", (dir / "rebuilt.tar").string(), "-C", (dir / "out").string()});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.output;

  const auto expected = followed_tree(root);
  EXPECT_EQ(expected.size(), 7U);
  EXPECT_EQ(followed_tree(dir / "out" / "trip"), expected);
  EXPECT_FALSE(fs::is_symlink(dir / "out" / "trip" / "shared"));
}

TEST(UploadPreparation, AnEmptyFileIsOneSixtyEightByteStreamInOneHundredTwentyEightByteShards) {
  testing::TempDir dir;
  testing::write_file(dir / "empty", {});
  const auto prepared = service::prepare_file(dir / "empty", dir / "staging", fresh_job(), kManifestKey, 0, 1);
  EXPECT_EQ(prepared.layout.data_len, 68U);
  EXPECT_EQ(prepared.layout.shard_bytes, 128U);
  const auto data_shard = contents_of(prepared.shards[0].path);
  ASSERT_EQ(data_shard.size(), 128U);
  // Bytes 68 to 127 pad the shard to its size. They are not part of the stream and are cut off by
  // first(68) before decryption.
  EXPECT_TRUE(std::all_of(data_shard.begin() + 68, data_shard.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::string(data_shard.begin(), data_shard.begin() + 4), "VRTN");
  EXPECT_TRUE(stream::decrypt_stream(prepared.file_key, core::ByteSlice(data_shard).first(68)).empty());
}

TEST(UploadPreparation, ProgressOnlyRisesStaysBelowOneHundredAndEndsAtOneHundredAfterTheTimingEvent) {
  testing::TempDir dir;
  testing::write_file(dir / "big.bin", pseudo_random_bytes(24 << 20, 3));
  const auto job = fresh_job();
  auto receiver = job.progress->subscribe();
  logging::Capture capture;
  std::atomic<bool> finished{false};
  std::thread preparing([&] {
    service::prepare_file(dir / "big.bin", dir / "staging", job, kManifestKey, 0, 4);
    finished = true;
  });
  std::vector<std::uint8_t> seen{0};
  while (!finished) {
    const std::uint8_t value = receiver.borrow();
    if (value != seen.back()) seen.push_back(value);
    // 100 only once the work is over, which the timing event marks.
    if (value > 99) {
      // The event has to be found as soon as 100 is seen: the preparation logs it first and
      // publishes 100 after it.
      EXPECT_EQ(capture.find("thời gian từng bước chuẩn bị file").size(), 1U);
    }
  }
  preparing.join();
  // The loop may end between two reads, so the final value is read once more after the join; it
  // may then stand in the list twice, which is_sorted allows.
  seen.push_back(receiver.borrow());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 100);
  // The starting 0 and the final 100 are there in any case, and 100 may be there twice: a fourth
  // entry must be a percent seen during the work.
  EXPECT_GT(seen.size(), 3U) << "the percent is published as the work goes";

  const auto timing = capture.find("thời gian từng bước chuẩn bị file");
  ASSERT_EQ(timing.size(), 1U);
  EXPECT_EQ(timing[0].target, "vortan_node::features::upload::service");
  // A single file needs no archive, so the packing time is 0; the other times depend on the
  // machine, and only their presence is checked.
  EXPECT_EQ(timing[0].field("pack_ms"), "0");
  for (const auto* field : {"encrypt_ms", "erasure_ms", "fingerprint_ms"}) EXPECT_TRUE(timing[0].field(field)) << field;
}

// Runs a preparation on its own thread and, once the progress cell passes 1 %, does `meddle`.
NodeError error_after_meddling(const fs::path& source, const fs::path& staging, const PrepareJob& job,
                               const std::function<void()>& meddle) {
  // Written by the thread and read after the join, so it needs no lock; finished is atomic because
  // the waiting loop reads it during the run.
  std::optional<NodeError> failure;
  std::atomic<bool> finished{false};
  std::thread preparing([&] {
    try {
      service::prepare_file(source, staging, job, kManifestKey, 0, 2);
    } catch (const NodeError& error) {
      failure = error;
    }
    // Set after a failure too, or the loop below would wait forever for a preparation that stopped
    // before 1 %.
    finished = true;
  });
  while (!finished && job.progress->borrow() < 1) std::this_thread::yield();
  if (!finished) meddle();
  preparing.join();
  if (!failure) {
    ADD_FAILURE() << "the preparation succeeded";
    return NodeError::invalid_input("succeeded");
  }
  return *failure;
}

struct ChangedSourceCase {
  const char* name;
  void (*change)(const fs::path&);
};

class ChangedSource : public ::testing::TestWithParam<ChangedSourceCase> {};

TEST_P(ChangedSource, IsAConflict) {
  testing::TempDir dir;
  const fs::path source = dir / "moving.bin";
  testing::write_file(source, pseudo_random_bytes(48 << 20, 9));
  const auto job = fresh_job();
  const auto error = error_after_meddling(source, dir / "staging", job, [&] { GetParam().change(source); });
  EXPECT_EQ(error.code(), ErrorCode::Conflict);
  EXPECT_EQ(error.text(), "The file changed or was deleted while it was being prepared.");
  EXPECT_LT(job.progress->borrow(), 100);
}

// A deleted file stays readable through a descriptor that is already open, so reading to the end
// without an error does not prove that the source is still there. Truncation to 1 MiB leaves it
// far shorter than its 48 MiB.
INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedSource,
    ::testing::Values(ChangedSourceCase{"Appended",
                                        [](const fs::path& path) {
                                          // Four bytes at the end leave the earlier ones as they
                                          // were: the change shows in the file's length and times,
                                          // not in content already read.
                                          std::ofstream(path, std::ios::binary | std::ios::app) << "more";
                                        }},
                      ChangedSourceCase{"Truncated", [](const fs::path& path) { fs::resize_file(path, 1 << 20); }},
                      ChangedSourceCase{"Deleted", [](const fs::path& path) { fs::remove(path); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(UploadPreparation, CancellationDuringEncodingStopsWithTheCancelledErrorAndNoTimingEvent) {
  testing::TempDir dir;
  testing::write_file(dir / "big.bin", pseudo_random_bytes(48 << 20, 5));
  const TestJob test_job;
  const auto& job = test_job.job;
  logging::Capture capture;
  const auto error = error_after_meddling(dir / "big.bin", dir / "staging", job, [&] { *test_job.cancel = true; });
  EXPECT_EQ(error.code(), ErrorCode::Cancelled);
  EXPECT_EQ(error.text(), "The upload was cancelled.");
  const auto kept = job.progress->borrow();
  // The cell keeps the percent it had when the work stopped: at least 1, for which the helper
  // waited, and not 100.
  EXPECT_GE(kept, 1);
  EXPECT_LT(kept, 100);
  EXPECT_TRUE(capture.find("thời gian từng bước chuẩn bị file").empty());
}

TEST(UploadPreparation, RefusesBeforeWritingAnything) {
  testing::TempDir dir;
  testing::write_file(dir / "file", std::vector<std::uint8_t>(10, 1));
  // const holds for the pointer and not for the flag behind it, so the flag can still be set. It
  // is set before the call, and the preparation must notice it before making the staging folder.
  const TestJob cancelled_job;
  *cancelled_job.cancel = true;
  const PrepareJob cancelled = cancelled_job.job;
  struct Row {
    const char* name;
    fs::path source;
    PrepareJob job;
    std::uint32_t k;
    std::string text;
  };
  for (const auto& row : {Row{"missing", dir / "missing", fresh_job(), 1, "invalid input: File or folder not found."},
                          Row{"k of 0", dir / "file", fresh_job(), 0, "k phải >= 1"},
                          Row{"cancelled", dir / "file", cancelled, 1, "The upload was cancelled."}}) {
    const auto error = testing::error_of<NodeError>(
        [&] { service::prepare_file(row.source, dir / "staging", row.job, kManifestKey, 0, row.k); });
    ASSERT_TRUE(error) << row.name;
    EXPECT_NE(error->display().find(row.text), std::string::npos) << row.name << ": " << error->display();
    EXPECT_FALSE(fs::exists(dir / "staging")) << row.name;
  }
}

TEST(UploadPreparation, FingerprintThreadsFollowTheProcessorsButNeverPassTheShards) {
  // With a million shards the processors are the limit, so this call reads the machine's own
  // bound; the later lines compare with it. Zero shards still give one thread.
  const unsigned processors = service::fingerprint_thread_count(1'000'000);
  EXPECT_GE(processors, 1U);
  EXPECT_EQ(service::fingerprint_thread_count(0), 1U);
  EXPECT_EQ(service::fingerprint_thread_count(1), 1U);
  EXPECT_EQ(service::fingerprint_thread_count(3), std::min(processors, 3U));
}

TEST(UploadPreparation, StripesAreWholeGroupsWithinTheMemoryBudget) {
  struct Row {
    std::uint32_t n;
    std::uint64_t shard_bytes;
    std::uint64_t stripe;
  };
  // Short shards are one stripe: 128 and 5000 bytes. In the other rows the n stripes together stay
  // within 64 MiB (67108864 bytes) and none is longer than 1 MiB: 48 * 1048576 = 50331648, 66 *
  // 1015808 = 67043328, 255 * 262144 = 66846720.
  for (const auto& row : {Row{3, 128, 128}, Row{48, std::uint64_t{64} << 20, 1 << 20}, Row{48, 5000, 5000},
                          Row{66, std::uint64_t{1} << 30, 1015808}, Row{255, std::uint64_t{1} << 30, 262144}}) {
    EXPECT_EQ(stripe_bytes(row.n, row.shard_bytes), row.stripe) << row.n << " shards of " << row.shard_bytes;
  }
}

}  // namespace
}  // namespace vortan::features::upload
