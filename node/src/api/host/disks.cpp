#include "api/host/disks.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "base/text.hpp"

namespace vortan::api::host {
namespace {

namespace fs = std::filesystem;

// Whether every component of `mount` starts `path`, in order.
bool holds(const fs::path& mount, const fs::path& path) {
  auto at = path.begin();
  for (const auto& part : mount) {
    // A trailing separator gives an empty last component; it stands for no name.
    if (part.empty()) continue;
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

// The disk whose mount point is the longest leading part of the path, links resolved where they
// can be; of equal lengths the later one; null when none holds it.
const platform::Disk* holding_disk(const fs::path& path, const std::vector<platform::Disk>& disks) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) resolved = path;
  const platform::Disk* best = nullptr;
  for (const auto& disk : disks) {
    if (!holds(fs::path(disk.mount_point), resolved)) continue;
    if (best == nullptr || disk.mount_point.size() >= best->mount_point.size()) best = &disk;
  }
  return best;
}

}  // namespace

nlohmann::json disks_json(const std::vector<platform::Disk>& disks, const fs::path& home) {
  const platform::Disk* home_disk = home.empty() ? nullptr : holding_disk(home, disks);
  auto rows = nlohmann::json::array();
  for (const auto& disk : disks) {
    const fs::path parent = &disk == home_disk ? home : fs::path(disk.mount_point);
    rows.push_back({{"path", text::to_valid_utf8(disk.mount_point)},
                    {"label", text::to_valid_utf8(disk.label)},
                    {"total_bytes", disk.total_bytes},
                    {"free_bytes", disk.free_bytes},
                    {"suggested_folder", text::to_valid_utf8((parent / kProposedFolderName).string())}});
  }
  return rows;
}

std::uint64_t disk_free_bytes(const fs::path& path, const std::vector<platform::Disk>& disks) {
  const platform::Disk* disk = holding_disk(path, disks);
  return disk == nullptr ? 0 : disk->free_bytes;
}

}  // namespace vortan::api::host
