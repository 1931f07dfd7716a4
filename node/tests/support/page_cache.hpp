// What the page cache holds of a file, for the tests of the reads and writes that go around it.
#pragma once

#include <cstddef>
#include <filesystem>

namespace vortan::testing {

// The pages of the file that the page cache holds now; the file's own count of pages when it
// cannot be mapped.
std::size_t cached_pages(const std::filesystem::path& path);

// Whether a file written around the page cache in `folder` stays out of it: false on a file
// system that keeps every file in memory, or takes no direct writes.
bool writes_around_the_cache(const std::filesystem::path& folder);

}  // namespace vortan::testing
