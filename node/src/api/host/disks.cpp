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

}  // namespace

nlohmann::json disks_json(const std::vector<platform::Disk>& disks) {
  auto rows = nlohmann::json::array();
  for (const auto& disk : disks) {
    rows.push_back({{"path", text::to_valid_utf8(disk.mount_point)},
                    {"label", text::to_valid_utf8(disk.label)},
                    {"total_bytes", disk.total_bytes},
                    {"free_bytes", disk.free_bytes}});
  }
  return rows;
}

std::uint64_t disk_free_bytes(const fs::path& path, const std::vector<platform::Disk>& disks) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) resolved = path;
  const platform::Disk* best = nullptr;
  for (const auto& disk : disks) {
    if (!holds(fs::path(disk.mount_point), resolved)) continue;
    if (best == nullptr || disk.mount_point.size() >= best->mount_point.size()) best = &disk;
  }
  return best == nullptr ? 0 : best->free_bytes;
}

}  // namespace vortan::api::host
