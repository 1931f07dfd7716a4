// The disks of the hosting screens: the rows of the disk list and the free space of the disk that
// holds a storage folder. Pure over a given disk list (the path rule reads the file system to
// resolve links); safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/platform/disks.hpp"

namespace vortan::api::host {

// The folder proposed for the storage on each disk.
inline constexpr std::string_view kProposedFolderName = "VortanStorage";

// One {free_bytes, label, path, suggested_folder, total_bytes} per disk, in list order; names that
// are not valid UTF-8 have the bad bytes replaced. The suggested folder is "VortanStorage" in the
// account's home on the disk that holds it (the mount point nearest to `home`, as disk_free_bytes
// picks it), where the account may write, and at the top of every other disk; with no home, at the
// top of each.
nlohmann::json disks_json(const std::vector<platform::Disk>& disks, const std::filesystem::path& home = {});

// The free bytes of the disk whose mount point is the longest leading part of the path (links
// resolved where they can be; compared component by component; of equal lengths the later disk);
// 0 when no disk holds it.
std::uint64_t disk_free_bytes(const std::filesystem::path& path, const std::vector<platform::Disk>& disks);

}  // namespace vortan::api::host
