// The storage folder's own marks: the marker file that tells the folder the user chose from
// another one found at its path (an empty mount point while the disk is away), and the part files
// that puts cut short by the end of the process left behind. Blocking functions, for the blocking
// pool; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vortan::features::storage::folder {

// The marker's name in the storage folder; it holds the token recorded when the folder was chosen.
inline constexpr std::string_view kMarkerName = ".vortan-folder";

// Whether the folder's marker holds exactly `token`; false when it is missing or unreadable.
bool holds_marker(const std::filesystem::path& folder, std::string_view token);

// Writes a fresh random token (32 hex digits) into the folder's marker, replacing any, and returns
// it. NodeError Io when the marker cannot be written.
std::string write_marker(const std::filesystem::path& folder);

// Removes the part files of puts below the folder (`<order>/<slot>.shard.<n>.part`, and
// `<order>/<slot>.shard.part`) and returns how many went. Touches no other name; what cannot be
// listed or removed is left. Requires: no put into the folder runs.
std::size_t remove_part_files(const std::filesystem::path& folder);

}  // namespace vortan::features::storage::folder
