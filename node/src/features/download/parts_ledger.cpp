#include "features/download/parts_ledger.hpp"

#include <array>
#include <functional>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "features/download/service.hpp"

namespace vortan::features::download {
namespace {

constexpr std::string_view kEntryEnd = ".part-record";
// Longer than any path a record holds.
constexpr std::size_t kEntryLimit = 16 * 1024;

}  // namespace

std::filesystem::path PartsLedger::entry_of(const std::filesystem::path& staging) const {
  // Staging names end in random digits of their own, so the hash of the path names one download.
  const std::uint64_t hash = std::hash<std::string>{}(staging.string());
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(hash >> (56 - 8 * i));
  return folder_ / (hex::encode(bytes) + std::string(kEntryEnd));
}

void PartsLedger::record(const std::filesystem::path& staging) const {
  std::error_code failure;
  std::filesystem::create_directories(folder_, failure);
  if (failure) throw NodeError::io(failure, "cannot create " + folder_.string());
  files::write_private_file(entry_of(staging), std::filesystem::absolute(staging).string());
}

void PartsLedger::forget(const std::filesystem::path& staging) const {
  std::error_code ignored;
  std::filesystem::remove(entry_of(staging), ignored);
}

std::size_t PartsLedger::remove_recorded_parts() const {
  std::size_t removed = 0;
  std::error_code failure;
  for (std::filesystem::directory_iterator entry(folder_, failure), end; !failure && entry != end;
       entry.increment(failure)) {
    std::error_code ignored;
    if (!entry->path().filename().string().ends_with(kEntryEnd)) {
      // A record's temporary file that a crash left half-written.
      std::filesystem::remove(entry->path(), ignored);
      continue;
    }
    const std::filesystem::path part(files::read_prefix(entry->path(), kEntryLimit));
    // Only what this node would have made: a staging file, or the staging folder of an unpacked
    // archive (which holds no link); never what a record names beyond that.
    if (part.is_absolute() && is_staging_name(part.filename().string())) {
      const auto type = std::filesystem::symlink_status(part, ignored).type();
      if (type == std::filesystem::file_type::regular && std::filesystem::remove(part, ignored)) ++removed;
      if (type == std::filesystem::file_type::directory && std::filesystem::remove_all(part, ignored) > 0) ++removed;
    }
    std::filesystem::remove(entry->path(), ignored);
  }
  return removed;
}

}  // namespace vortan::features::download
