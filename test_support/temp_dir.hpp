// A fresh temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace vortan::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, replacing what was there. Throws std::system_error when it cannot.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The whole file; empty when it cannot be read.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

}  // namespace vortan::testing
