// The --hash-path option of the preparation and rebuild benchmarks: the Keccak path that every tree
// of the run is built with, so that a kernel can be set against the one before it on the same
// machine. Without the option, the fastest that the processor has.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vortan/core/merkle/batch_hash.hpp"

namespace vortan::bench {

inline constexpr const char* hash_path_names[] = {"scalar", "avx2", "avx512"};

inline const char* hash_path_name(core::merkle::HashPath path) { return hash_path_names[static_cast<int>(path)]; }

// The path of that name; any other name ends the program.
inline core::merkle::HashPath hash_path_named(std::string_view name) {
  for (int i = 0; i < 3; ++i) {
    if (hash_path_names[i] == name) return static_cast<core::merkle::HashPath>(i);
  }
  std::fprintf(stderr, "--hash-path takes scalar, avx2 or avx512\n");
  std::exit(2);
}

}  // namespace vortan::bench
