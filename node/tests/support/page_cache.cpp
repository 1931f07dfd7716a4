/*
 * Counts a file's resident pages by mapping it and asking mincore, and uses that count to find out
 * whether direct writes in a folder bypass the page cache. The probe writes a small file, counts
 * its pages and removes it again.
 */
#include "support/page_cache.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"

namespace vortan::testing {

std::size_t cached_pages(const std::filesystem::path& path) {
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(path));
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = (size + page - 1) / page;
  // mmap refuses a length of zero, so an empty file is answered before it.
  if (size == 0) return 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Failures report all pages as cached, so a caller looking for 0 cannot take an error for an
  // empty cache.
  if (fd < 0) return pages;
  // Mapping a file reads none of it: only mincore looks at what is there.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return pages;
  std::vector<unsigned char> resident(pages);
  const int rv = ::mincore(mapped, size, resident.data());
  ::munmap(mapped, size);
  if (rv != 0) return pages;
  // Only the lowest bit of each mincore byte is defined, so the others are masked off.
  return static_cast<std::size_t>(
      std::count_if(resident.begin(), resident.end(), [](unsigned char bits) { return (bits & 1) != 0; }));
}

bool writes_around_the_cache(const std::filesystem::path& folder) {
  constexpr std::size_t kProbeBytes = 16 * files::DirectOutput::kAlignment;
  const auto path = folder / "page-cache-probe";
  {
    // Direct writes need an aligned buffer, offset and length; the probe is 16 whole alignment
    // units written at offset 0.
    const files::AlignedBytes bytes = files::aligned_bytes(kProbeBytes);
    std::memset(bytes.get(), 0x5a, kProbeBytes);
    const files::DirectOutput out(path, [](int code, const std::string& what) {
      return NodeError::io(std::error_code(code, std::generic_category()), what);
    });
    out.write_at(0, std::span<const std::uint8_t>(bytes.get(), kProbeBytes));
  }
  const bool around = cached_pages(path) == 0;
  std::filesystem::remove(path);
  return around;
}

}  // namespace vortan::testing
