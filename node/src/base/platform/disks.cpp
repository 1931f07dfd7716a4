/*
 * Turns the system's mount table into a list of disks with sizes and names. The table's text is
 * split into entries, the entries are reduced to one mount for each device string, and each mount
 * left is measured with statvfs and matched to a label through its resolved device path. Nothing
 * is kept between calls, so each listing reads the mounts and labels afresh.
 */
#include "base/platform/disks.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"

namespace vortan::platform {
namespace {

namespace fs = std::filesystem;

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// mountinfo writes a space, a tab, a line break and a backslash in a field as \ and three octal
// digits.
std::string unescape_octal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // All three digits must lie inside the field; a backslash without them is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      // For example, \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out.push_back(static_cast<char>(value & 0xff));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// udev names the links in /dev/disk/by-label with \xHH for the bytes it cannot keep.
std::string unescape_udev(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x'
                          ? hex::decode_unprefixed(name.substr(i + 2, 2))
                          : std::nullopt;
    // "\x0x" decodes to no byte at all.
    if (byte && byte->size() == 1) {
      out.push_back(static_cast<char>(byte->front()));
      i += 3;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

// Runs of spaces yield no empty fields. The views point into `line`, whose text must outlive them.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t end = line.find(' ', start);
    const std::size_t stop = end == std::string_view::npos ? line.size() : end;
    if (stop > start) fields.push_back(line.substr(start, stop - start));
    start = stop + 1;
  }
  return fields;
}

// Device path (links resolved) → volume name.
std::map<std::string, std::string> labels_by_device() {
  std::map<std::string, std::string> labels;
  std::error_code error;
  // When the folder cannot be opened, `error` is set, the loop never runs and the map stays empty.
  for (fs::directory_iterator it("/dev/disk/by-label", error), end; !error && it != end; it.increment(error)) {
    const fs::path device = fs::canonical(it->path(), error);
    if (error) {
      // The loop condition tests this same `error`, so one link that does not resolve would
      // otherwise end the whole walk.
      error.clear();
      continue;
    }
    // emplace keeps the first label met when several links resolve to one device.
    labels.emplace(device.string(), unescape_udev(it->path().filename().string()));
  }
  return labels;
}

class SystemDisks final : public Disks {
 public:
  std::vector<Disk> list() const override {
    std::string text;
    try {
      text = files::read_file("/proc/self/mountinfo");
    } catch (const NodeError&) {
      // No mount table to be read: no disk to list.
    }
    const auto labels = labels_by_device();
    std::vector<Disk> disks;
    for (const auto& entry : volumes(parse_mountinfo(text))) {
      struct statvfs stats {};
      // A mount that cannot be measured is skipped; the rest are still listed.
      if (::statvfs(entry.mount_point.c_str(), &stats) != 0) continue;
      Disk disk;
      disk.mount_point = entry.mount_point;
      std::error_code error;
      // The source may itself be a link, so it is resolved like the keys of `labels`; the two
      // would not match otherwise.
      const fs::path device = fs::canonical(entry.source, error);
      if (!error) {
        if (const auto label = labels.find(device.string()); label != labels.end()) disk.label = label->second;
      }
      // Block counts are in units of f_frsize; widening first keeps the product in 64 bits.
      disk.total_bytes = static_cast<std::uint64_t>(stats.f_blocks) * stats.f_frsize;
      // f_bavail leaves out the blocks reserved for root, which f_bfree would count.
      disk.free_bytes = static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize;
      disks.push_back(std::move(disk));
    }
    return disks;
  }
};

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    const auto fields = split_spaces(text.substr(start, stop - start));
    start = stop + 1;
    // id, parent, major:minor, root, mount point, options, optional fields…, "-", type, source.
    if (fields.size() < 6) continue;
    // The number of optional fields varies, so the type and source are found from the "-". With
    // one optional field it sits at index 7, the type at 8 and the source at 9.
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 2 >= fields.size()) continue;
    entries.push_back(MountEntry{unescape_octal(fields[4]), unescape_octal(fields[separator + 1]),
                                 unescape_octal(fields[separator + 2]), unescape_octal(fields[3])});
  }
  return entries;
}

bool is_volume(const MountEntry& entry) {
  if (!entry.source.starts_with("/dev/") || entry.root != "/") return false;
  return entry.fs_type != "squashfs" && entry.fs_type != "iso9660";
}

std::vector<MountEntry> volumes(const std::vector<MountEntry>& entries) {
  std::vector<MountEntry> found;
  for (const auto& entry : entries) {
    if (!is_volume(entry)) continue;
    // Sources are compared as written, links unresolved; the first mount in table order wins.
    const bool seen = std::any_of(found.begin(), found.end(), [&](const MountEntry& other) { return other.source == entry.source; });
    if (!seen) found.push_back(entry);
  }
  return found;
}

std::shared_ptr<const Disks> system_disks() { return std::make_shared<SystemDisks>(); }

std::string home_folder() {
  const char* home = std::getenv("HOME");
  // An empty or relative HOME gives the same empty answer as an unset one.
  if (home == nullptr || !fs::path(home).is_absolute()) return {};
  return home;
}

}  // namespace vortan::platform
