// The input file of the preparation and rebuild benchmarks: pseudo-random bytes from a fixed seed,
// written in 4 MiB pieces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace vortan::bench {

inline void make_input(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::vector<char> piece(4 << 20);
  for (std::uint64_t offset = 0; offset < size; offset += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); i += 8) {
      const std::uint64_t word = rng();
      std::memcpy(piece.data() + i, &word, 8);
    }
    file.write(piece.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size(), size - offset)));
  }
}

}  // namespace vortan::bench
