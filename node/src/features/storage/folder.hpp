// The storage folder's marker: the file that tells the folder the user chose from another one
// found at its path (an empty mount point while the disk is away). Blocking functions, for the
// blocking pool; safe from any thread.
#pragma once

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

}  // namespace vortan::features::storage::folder
