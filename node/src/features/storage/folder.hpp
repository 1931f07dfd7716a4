// The storage folder's own marks: the marker file that tells the folder the user chose from
// another one found at its path (an empty mount point while the disk is away), and the files that
// puts cut short by the end of the process left behind. Blocking functions, for the blocking
// pool; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace vortan::features::storage::folder {

// The marker's name in the storage folder; it holds the token recorded when the folder was chosen.
inline constexpr std::string_view kMarkerName = ".vortan-folder";

// Whether the folder's marker holds exactly `token`; false when it is missing or unreadable.
bool holds_marker(const std::filesystem::path& folder, std::string_view token);

// Writes a fresh random token (32 hex digits) into the folder's marker, replacing any, and returns
// it. NodeError Io when the marker cannot be written.
std::string write_marker(const std::filesystem::path& folder);

// The order id and slot of a shard.
using SlotKey = std::pair<std::uint64_t, std::uint32_t>;

// Removes what puts cut short by the end of a process left below the folder, and returns how many
// files went: their part files (`<order>/<slot>.shard.<n>.part`, and `<order>/<slot>.shard.part`),
// and the shard file `<order>/<slot>.shard` of a slot not in `held`, with its tree, which a put
// cut after its shard took its final name and before its row was written leaves (none without
// `held`). Touches no other name; what cannot be listed or removed is left. Requires: no put into
// the folder runs.
std::size_t remove_cut_put_files(const std::filesystem::path& folder, const std::optional<std::set<SlotKey>>& held);

}  // namespace vortan::features::storage::folder
