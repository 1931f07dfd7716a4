// A downloaded folder's archive as the unpacking reads it, its top folder "holiday": every entry it
// gives lies below that folder in plain components, and a file's data is exactly its size.
#include <algorithm>

#include "base/error.hpp"
#include "features/download/untar.hpp"
#include "support.hpp"

using namespace vortan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  features::download::untar::Reader reader(
      [&](std::span<std::uint8_t> buffer) {
        const std::size_t n = std::min(buffer.size(), size - at);
        std::copy_n(data + at, n, buffer.data());
        at += n;
        return n;
      },
      "holiday");
  fuzz::AllocationBound bound(size, 8);
  try {
    while (const auto entry = reader.next()) {
      const std::string& path = entry->path;
      fuzz::check(path.empty() || (path.front() != '/' && path.back() != '/'), "a path with an outer slash");
      fuzz::check(path.find("//") == std::string::npos, "an empty component");
      fuzz::check(("/" + path + "/").find("/../") == std::string::npos, "a parent step");
      fuzz::check(entry->folder || !path.empty(), "a file in place of the folder");
      if (entry->folder) continue;
      std::uint64_t got = 0;
      reader.copy_data([&](std::span<const std::uint8_t> bytes) { got += bytes.size(); });
      fuzz::check(got == entry->size, "a file's data is not its size");
    }
  } catch (const NodeError&) {
  }
  return 0;
}
