// The computer's disks as a provider chooses among them for its storage folder: the mounted block
// devices from /proc/self/mountinfo with their sizes from statvfs and their names from
// /dev/disk/by-label. `Disks` is the seam through which the node reads them, so that a fixed list
// can stand in for the system's; `system_disks()` is the real one. Safe from any thread; a listing
// reads the file system, so call it on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vortan::platform {

struct Disk {
  std::string mount_point;
  std::string label;  // the volume's name; empty when it has none
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // what an unprivileged process may still write

  friend bool operator==(const Disk&, const Disk&) = default;
};

// One line of mountinfo, its octal escapes (\040 and the like) decoded.
struct MountEntry {
  std::string mount_point;
  std::string fs_type;
  std::string source;
  std::string root = "/";  // the folder of the source's file system that is mounted there

  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// The lines of a mountinfo text that have the fields up to the source; the others are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Whether the mount is a volume the user can put files on: a block device ("/dev/…" as source)
// that is not a read-only image (squashfs, iso9660), mounted whole. A folder of a volume bound
// elsewhere (/run/netns, a container's /etc/hosts) is that volume again, not a disk of its own.
bool is_volume(const MountEntry& entry);

// The volumes among the entries, each device once: at the first place it is mounted whole.
std::vector<MountEntry> volumes(const std::vector<MountEntry>& entries);

class Disks {
 public:
  virtual ~Disks() = default;
  // In the system's order; a disk whose size cannot be read is left out. Never fails.
  virtual std::vector<Disk> list() const = 0;
};

std::shared_ptr<const Disks> system_disks();

// The account's home folder: $HOME when it is a full path; empty when it is not set. Reads the
// environment only.
std::string home_folder();

}  // namespace vortan::platform
