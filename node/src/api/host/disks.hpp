// The disks of the hosting screens: the rows of the disk list and the free space of the disk that
// holds a storage folder. Pure over a given disk list (the path rule reads the file system to
// resolve links); safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/platform/disks.hpp"

namespace vortan::api::host {

// One {free_bytes, label, path, total_bytes} per disk, in list order; names that are not valid
// UTF-8 have the bad bytes replaced.
nlohmann::json disks_json(const std::vector<platform::Disk>& disks);

// The free bytes of the disk whose mount point is the longest leading part of the path (links
// resolved where they can be; compared component by component; of equal lengths the later disk);
// 0 when no disk holds it.
std::uint64_t disk_free_bytes(const std::filesystem::path& path, const std::vector<platform::Disk>& disks);

}  // namespace vortan::api::host
