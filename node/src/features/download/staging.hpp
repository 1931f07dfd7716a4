// The staging files of downloads: their names beside the destination, and the mark that tells a
// staging file a download is writing from one a crash left behind. The writer holds an exclusive
// lock (flock) on its staging file for as long as the file lives, whichever process it is in, so
// that a download or a node's start that clears leftovers leaves the parts of every other download
// alone, in this process or another one writing to the same folder. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "features/download/parts_ledger.hpp"

namespace vortan::features::download {

// The longest name of one file the file systems a download writes to take, in bytes.
inline constexpr std::size_t kLongestFileName = 255;

// A staging path of this download beside the destination: the destination's name with its
// extension (after the last dot that is not the first character) replaced by
// "{order id}-{16 random hex digits}.vortan-part", or that appended after a "." when it has none;
// the stem is cut (at a whole UTF-8 character) where the name would pass kLongestFileName.
std::filesystem::path staging_path(const std::filesystem::path& destination, std::uint64_t order_id);

// The part of the staging names of the order's downloads to the destination before their random
// digits: "{stem}.{order id}", the stem cut as staging_path cuts it.
std::string staging_prefix(const std::filesystem::path& destination, std::uint64_t order_id);

// Whether the file name is one staging_path gives: of a destination whose staging names begin
// with `prefix` followed by "-", or of any destination and order without one.
bool is_staging_name(std::string_view name, const std::optional<std::string>& prefix = std::nullopt);

// Removes the staging files in the folder that no download is writing (none holds its lock): what
// downloads cut short by a crash left behind, a part of a file in the clear. A download removes
// those of its own order beside its destination before it writes; the node removes those its parts
// ledger recorded, and the rest of its data folder's old downloads folder, when it starts.
// Blocking; a file that cannot be removed stays. Answers how many were removed.
std::size_t remove_leftover_parts(const std::filesystem::path& folder);

// A staging file a download of this process is writing, locked while it exists and recorded in
// the ledger (when there is one) from before it is made until it is gone. When it ends, its name is
// removed if it is still there (the download failed, or kept it only while it used it), then the
// record, then the lock. Used from one thread at a time.
class HeldPart {
 public:
  // Removes the leftovers of the destination's order beside it, then creates this download's
  // staging file, empty. Blocking. Throws NodeError (Io).
  static std::unique_ptr<HeldPart> create(const std::filesystem::path& destination, std::uint64_t order_id,
                                          const PartsLedger* ledger);
  ~HeldPart();
  HeldPart(const HeldPart&) = delete;
  HeldPart& operator=(const HeldPart&) = delete;

  const std::filesystem::path& path() const { return path_; }

  HeldPart(std::filesystem::path path, int lock, const PartsLedger* ledger)
      : path_(std::move(path)), lock_(lock), ledger_(ledger) {}

 private:
  std::filesystem::path path_;
  int lock_;
  const PartsLedger* ledger_;
};

// A file beside the destination that has no name once this returns, so that nothing of it
// outlives the download; its descriptor, open for reading and writing. Blocking. Throws NodeError
// (Io).
int create_unnamed_part(const std::filesystem::path& destination, std::uint64_t order_id);

}  // namespace vortan::features::download
