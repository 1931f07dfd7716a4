// The system's mount table as the disk list reads it; every entry it gives names a mount point,
// a type, a source and a root no longer than the line they came from.
#include "base/platform/disks.hpp"
#include "support.hpp"

using namespace vortan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  std::vector<platform::MountEntry> entries;
  {
    fuzz::AllocationBound bound(size, 8);
    entries = platform::parse_mountinfo(text);
  }
  for (const auto& entry : entries) {
    fuzz::check(entry.mount_point.size() + entry.fs_type.size() + entry.source.size() + entry.root.size() <= size,
                "an entry is longer than its input");
    fuzz::check(!entry.mount_point.empty() && !entry.fs_type.empty() && !entry.source.empty(), "an empty field");
  }
  return 0;
}
