// Upload preparation: one local file or folder becomes what an order needs: its erasure-coded
// shard files in the upload's staging folder ("{index}.shard"), the Merkle root and leaf count of
// every shard, and the manifest sealed with the owner's files key. A folder is first packed into
// a GNU tar archive beside them. Everything streams (see pipeline.hpp): memory stays bounded
// whatever the size of the source.
//
// All of it is plain blocking code for one thread of the blocking pool; the upload worker may set
// the job's cancel flag from any other thread and watches the progress cell. One StepProgress
// belongs to one preparation and is shared by its threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/watch.hpp"
#include "vortan/codec/stream/erasure.hpp"
#include "vortan/core/digest.hpp"

namespace vortan::features::upload {

// What a preparation reads of its upload: the cancel flag (only read here) and the progress cell,
// a percent from 0 to 100 that the preparation only raises.
struct PrepareJob {
  std::shared_ptr<const std::atomic<bool>> cancel;
  std::shared_ptr<runtime::WatchSender<std::uint8_t>> progress;  // none: progress is not published
};

struct SourceInfo {
  std::string name;
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;
  // The bytes the encode step reads: the file's size, or the folder's archive length.
  std::uint64_t payload_len = 0;
  bool folder = false;
  bool estimated = false;

  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

struct ShardFile {
  std::uint32_t index = 0;  // below k a data shard, from k on a recovery shard
  std::filesystem::path path;
  core::Digest root{};
  std::uint64_t leaf_count = 0;
};

struct PreparedFile {
  // The manifest's name: the file's, or the folder's followed by ".tar".
  std::string name;
  std::uint64_t plaintext_len = 0;
  codec::stream::Layout layout;
  std::vector<ShardFile> shards;  // n, in index order
  std::vector<std::uint8_t> manifest;
  std::filesystem::path staging_dir;
  std::array<std::uint8_t, 32> file_key{};
};

// The two steps of a preparation. Packing (folders only) writes the archive; encoding seals the
// payload into the encrypted stream, codes it into shards and fingerprints them, all in one pass.
// One pass rather than an encrypt step writing "cipher.bin", an erasure step reading it back and a
// fingerprint step reading every shard again: each byte is read from the source once and written
// once, so that a preparation runs at nearly the rate of hashing alone (bench/README.md) and
// needs no room on disk for a second copy of the file. The progress bar still moves through every phase: the encode step's share
// counts shard bytes as they are sealed, coded, written and hashed.
enum class Step : std::uint8_t { Pack = 0, Encode = 1 };

// Progress of one preparation, in hundredths of a percent: step s covers bounds[s] to
// bounds[s + 1]. Steps begin on the preparing thread; bytes are added from any of its threads.
struct StepProgress {
  StepProgress(PrepareJob job, std::uint64_t pack_bound);

  PrepareJob job;
  std::array<std::uint64_t, 3> bounds{};
  std::atomic<std::uint8_t> step{0};
  std::atomic<std::uint64_t> total{1};
  std::atomic<std::uint64_t> done{0};
  // When each step began; set once, by the preparing thread.
  std::array<std::optional<std::chrono::steady_clock::time_point>, 2> started{};
  // What the encode step spent sealing and coding, for the timing event.
  std::chrono::nanoseconds sealing{0};
  std::chrono::nanoseconds coding{0};
  // The last percent stored into the cell; raised only under publish_mutex.
  std::atomic<std::uint8_t> published{0};
  std::mutex publish_mutex;  // guards the compare-and-store of the cell
};

namespace service {

// "The upload was cancelled." (Cancelled).
NodeError cancelled_error();
// "The file changed or was deleted while it was being prepared." (Conflict).
NodeError source_changed_error();
// A storage error with the file-system failure's text.
NodeError io_error(const std::error_code& code, const std::filesystem::path& path);

// The cancelled error when the job's flag is set.
void check_cancelled(const PrepareJob& job);

// Threads of the encode step: one per available processor, never more than max(n, 1).
unsigned fingerprint_thread_count(std::uint32_t n);

void begin_step(StepProgress& progress, Step step, std::uint64_t size);
// Adds processed bytes of the current step and publishes the percent when it rose (at most 99).
void step_progress(StepProgress& progress, std::uint64_t bytes);
// The timing event of a finished preparation, then 100 into the progress cell.
void log_step_timings(StepProgress& progress);

// The name, sizes and archive estimate of a file or a folder. A folder is walked without following
// the symbolic links below it: they are neither counted nor entered, so the estimate is the
// archive's length only for a folder without links. InvalidInput "File or folder not found." when
// the path (followed) is missing or neither a file nor a folder, and "{entry} is a named pipe (a
// socket, a device), not a file or a folder: it cannot be uploaded." for such an entry below it;
// Storage for a listing or metadata failure below it, or a folder that holds itself.
SourceInfo walk_source(const std::filesystem::path& path);

// Writes the folder as a GNU tar archive at archive_path, entries named under archive_name, in the
// walk's order: a folder's listing is read whole, its own entry written, then its entries are
// taken from the end of the listing, each subfolder completed before the next. Symbolic links are
// followed: a link to a file is archived as a file with the target's bytes, a link to a folder as a
// folder with the target's contents; a link back into a folder that holds it, a link to nothing,
// and a pipe, socket or device are refused by name. Folders get mode
// 755 and files 644 (555 and 444 without the owner's write permission), owner and group 0, their
// modification time. Bytes written count as progress of the current step; the cancel flag is read
// before every write. Cancelled when the flag was set; Storage "Could not pack the folder: {}."
// for any other failure (the partial archive stays).
void pack_folder(const std::filesystem::path& folder, const std::string& archive_name,
                 const std::filesystem::path& archive_path, StepProgress& progress);

// The whole preparation. Requires: k is the order's number of data shards (n = 3k). Throws
// NodeError: Cancelled, InvalidInput "File or folder not found.", the layout's codec error,
// Conflict when the source changes while it is read, Storage for file-system failures. On failure
// the staging folder keeps what was written; the progress cell keeps its last value.
PreparedFile prepare_file(const std::filesystem::path& path, const std::filesystem::path& staging_dir,
                          const PrepareJob& job, std::span<const std::uint8_t, 32> manifest_key,
                          std::uint64_t created_at, std::uint32_t k);

}  // namespace service
}  // namespace vortan::features::upload
